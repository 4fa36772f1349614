# SPDX-License-Identifier: Apache-2.0
# Checks that a shared library defines exactly the expected dynamic symbols.
# Usage: cmake -DNM=<nm> -DLIB=<library> "-DEXPECTED=a;b;c" -P check_exports.cmake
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
set(expected ${EXPECTED})
list(SORT expected)
if(NOT names STREQUAL expected)
    message(FATAL_ERROR "${LIB} defines\n  ${names}\nexpected exactly\n  ${expected}")
endif()
message(STATUS "${LIB} defines exactly ${expected}")
