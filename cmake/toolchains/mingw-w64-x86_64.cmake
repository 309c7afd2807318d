# Cross-builds for Windows x86-64 with Debian's mingw-w64 (posix thread model,
# so std::thread and std::mutex work). Programs built here run under Wine.
#
# The project's own build uses it, and so can an application's build against
# an installation of ours:
#
#   cmake -S <app> -B <build> -DCMAKE_TOOLCHAIN_FILE=<this file> -DCMAKE_PREFIX_PATH=<installation>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRISVANE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRISVANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRISVANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${BRISVANE_MINGW_PREFIX}-windres)

# Libraries and packages come from the mingw sysroot only: the build machine's
# own Linux libraries must never be linked into a Windows program. The
# installations an application names in CMAKE_PREFIX_PATH hold Windows builds,
# so they are searched as roots too.
set(CMAKE_FIND_ROOT_PATH /usr/${BRISVANE_MINGW_PREFIX} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# There is no Windows build of Boost to find; find_package(Boost) (which our
# installed package calls) gets the build machine's header-only libraries
# instead, in a form the cross compiler can use.
set(Boost_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-boost)

# CTest runs the tests, and discovers GoogleTest cases, through Wine, when
# there is one: without it Windows programs still build, and what would run
# them (this project's test suite, an application's emulator fixture) is left
# out with a message. The compiler checks' projects read this file again:
# they are handed the Wine found (or named) here rather than left to search
# for one.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRISVANE_WINE)
find_program(BRISVANE_WINE NAMES wine wine64)
if(BRISVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRISVANE_WINE})
endif()
