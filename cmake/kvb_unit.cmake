# SPDX-License-Identifier: Apache-2.0
# The one build rule of the filter unit (src/fileformats/c/kvb/common/kvb.cpp).
#
# Every consumer builds the unit through kvb_unit(), so the flags cannot drift
# apart: the module kvb.so, the test libraries kvb_filter and
# kvb_filter_traced, the fuzz targets and the Windows module kvb.dll. A
# separate CMake project (windows/, fuzz/ on its own, a build from web/)
# includes this file by its path from the repository root:
#
#   include(${CMAKE_CURRENT_SOURCE_DIR}/../cmake/kvb_unit.cmake)
#   kvb_unit(kvb SHARED EXPORTS)
#
# kvb_unit(<name> <STATIC|SHARED|MODULE> [SYMBOL_TRACE] [EXPORTS] [UNIT_DIR <dir>])
#   SYMBOL_TRACE  builds the symbol trace seam (KVB_SYMBOL_TRACE=1) for the
#                 tests that record symbols; consumers see the definition too.
#   EXPORTS       on Windows, exports the four entries by the ordinals of kvb.def.
#   UNIT_DIR      takes kvb.cpp and kvb.h from another folder (a changed copy
#                 to fuzz); kvb_format.h comes from there when it has one, else
#                 from the tree.
#
# The unit gets: its own folder and the host's declarations as include folders
# (PUBLIC, for the tests that drive its pieces), -O3 in the optimised
# configurations (the row decoder gains about 5%, the encoder loses about 2%),
# hidden visibility so that only the exported entries leave a shared library,
# and the targets kvb_format and qx_host_headers, defined here when the
# including project has not defined them.
include_guard(GLOBAL)

get_filename_component(KVB_REPOSITORY_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(KVB_UNIT_SOURCE_DIR ${KVB_REPOSITORY_ROOT}/src/fileformats/c/kvb/common)

# The host's declarations: records, callbacks, kernel services.
if(NOT TARGET qx_host_headers)
    add_library(qx_host_headers INTERFACE)
    target_include_directories(qx_host_headers INTERFACE
        $<BUILD_INTERFACE:${KVB_REPOSITORY_ROOT}/src/host/include>
        $<INSTALL_INTERFACE:include>)
endif()

# The format's numbers (kvb_format.h), for the unit and for its hosts.
if(NOT TARGET kvb_format)
    add_library(kvb_format INTERFACE)
    target_include_directories(kvb_format INTERFACE
        $<BUILD_INTERFACE:${KVB_UNIT_SOURCE_DIR}>
        $<INSTALL_INTERFACE:include>)
endif()

function(kvb_unit name type)
    cmake_parse_arguments(PARSE_ARGV 2 arg "SYMBOL_TRACE;EXPORTS" "UNIT_DIR" "")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "kvb_unit(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT type MATCHES "^(STATIC|SHARED|MODULE)$")
        message(FATAL_ERROR "kvb_unit(${name}): the type is STATIC, SHARED or MODULE, not ${type}")
    endif()
    set(dir ${KVB_UNIT_SOURCE_DIR})
    if(arg_UNIT_DIR)
        get_filename_component(dir ${arg_UNIT_DIR} ABSOLUTE)
    endif()

    set(sources ${dir}/kvb.cpp)
    if(arg_EXPORTS AND WIN32)
        list(APPEND sources ${KVB_UNIT_SOURCE_DIR}/kvb.def)
    endif()
    add_library(${name} ${type} ${sources})
    # The unit's folder first: a copy's own kvb.h (and kvb_format.h) win.
    target_include_directories(${name} PUBLIC ${dir})
    target_link_libraries(${name} PUBLIC kvb_format qx_host_headers)
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O3>)
    endif()
    set_target_properties(${name} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        POSITION_INDEPENDENT_CODE ON)
    if(arg_SYMBOL_TRACE)
        target_compile_definitions(${name} PUBLIC KVB_SYMBOL_TRACE=1)
    endif()
    if(NOT type STREQUAL "STATIC")
        set_target_properties(${name} PROPERTIES PREFIX "")
    endif()
endfunction()
