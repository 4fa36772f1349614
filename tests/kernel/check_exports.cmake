# Checks that the kernel library exports the nine services and nothing else.
# Usage: cmake -DNM=<nm> -DLIB=<libQxkrnx.so> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected krnFileClose krnFileOpen krnFileRead krnFileSeek krnFileWrite
             krnMemAlloc krnMemFree krnModuleLoad krnSetBitmapPalette)
if(NOT names STREQUAL expected)
    message(FATAL_ERROR "libQxkrnx exports\n  ${names}\nexpected\n  ${expected}")
endif()
message(STATUS "libQxkrnx exports exactly the nine services")
