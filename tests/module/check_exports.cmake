# Checks that the filter module defines exactly its four entries as dynamic symbols.
# Usage: cmake -DNM=<nm> -DMODULE=<kvb.so> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected VARN_Load fltInfo fltLoad fltSave)
if(NOT names STREQUAL expected)
    message(FATAL_ERROR "${MODULE} defines\n  ${names}\nexpected exactly\n  ${expected}")
endif()
message(STATUS "${MODULE} defines exactly ${expected}")
