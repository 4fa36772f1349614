# SPDX-License-Identifier: Apache-2.0
# Cross-build for 64-bit Windows with Debian's MinGW-w64 toolchain.
# The posix thread model: GoogleTest, which the test host is built on, needs
# std::mutex, which the win32 model lacks. Every binary links the run-times
# statically (windows/CMakeLists.txt), so the threading library is linked in
# and nothing beyond the system DLLs is needed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KVB_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(KVB_MINGW_CXX NAMES ${KVB_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(KVB_MINGW_CC NAMES ${KVB_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(KVB_MINGW_DLLTOOL NAMES ${KVB_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(KVB_MINGW_OBJDUMP NAMES ${KVB_MINGW_TRIPLE}-objdump REQUIRED)

set(CMAKE_C_COMPILER ${KVB_MINGW_CC})
set(CMAKE_CXX_COMPILER ${KVB_MINGW_CXX})
set(CMAKE_RC_COMPILER ${KVB_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KVB_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
