# Cross-builds for Windows x86-64 with Debian's mingw-w64 (posix thread model,
# so std::thread and std::mutex work). Programs built here run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRISVANE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRISVANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRISVANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${BRISVANE_MINGW_PREFIX}-windres)

# Libraries and packages come from the mingw sysroot only: the build machine's
# own Linux libraries must never be linked into a Windows program.
set(CMAKE_FIND_ROOT_PATH /usr/${BRISVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the tests, and discovers GoogleTest cases, through Wine.
find_program(BRISVANE_WINE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BRISVANE_WINE})
