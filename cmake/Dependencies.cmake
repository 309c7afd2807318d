# The libraries the project builds on, as imported targets: Boost::headers,
# Boost::json, Boost::url, CLI11::CLI11 (when tools or benchmarks are built)
# and the GoogleTest targets (when tests are built).
#
# A native build takes them from the system's packages. A cross build for
# Windows has no Windows builds of them to find, so it compiles Boost.JSON and
# Boost.URL from their sources into each program or library that uses them,
# uses the build machine's header-only libraries, and builds GoogleTest from
# its sources as part of the project.

if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
  find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
  if(BRISVANE_BUILD_TOOLS OR BRISVANE_BUILD_BENCHMARKS)
    find_package(CLI11 CONFIG REQUIRED)
  endif()
  if(BRISVANE_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
  return()
endif()

# BRISVANE_HOST_INCLUDE_DIR, shared with the Boost package that the toolchain
# file gives applications.
include(${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-w64-boost/HostBoostHeaders.cmake)
set(BRISVANE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest's sources, for a cross build")

# The build machine's include folder cannot go on the cross compiler's path
# whole (its C library headers would shadow the target's), so a folder holding
# only links to the header-only libraries stands in for it.
set(brisvane_host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${brisvane_host_headers})
foreach(library boost CLI)
  if(NOT EXISTS ${BRISVANE_HOST_INCLUDE_DIR}/${library})
    message(FATAL_ERROR "${BRISVANE_HOST_INCLUDE_DIR}/${library} not found: install the build machine's headers")
  endif()
  file(CREATE_LINK ${BRISVANE_HOST_INCLUDE_DIR}/${library} ${brisvane_host_headers}/${library} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${brisvane_host_headers})
# Asio needs the socket libraries, which MSVC would link by itself; Boost's
# automatic linking is MSVC's too and finds nothing here.
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

# Boost.JSON and Boost.URL from their one-file sources: a small static library
# each, linked into every binary that uses them (their symbols stay inside).
foreach(component json url)
  set(source ${PROJECT_BINARY_DIR}/boost-${component}-src.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include <boost/${component}/src.hpp>\n")
  add_library(brisvane_boost_${component} STATIC ${source})
  target_link_libraries(brisvane_boost_${component} PUBLIC Boost::headers)
  add_library(Boost::${component} ALIAS brisvane_boost_${component})
endforeach()

if(BRISVANE_BUILD_TOOLS OR BRISVANE_BUILD_BENCHMARKS)
  add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${brisvane_host_headers})
endif()

if(BRISVANE_BUILD_TESTS)
  if(NOT EXISTS ${BRISVANE_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources not found in ${BRISVANE_GOOGLETEST_SOURCE_DIR}: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${BRISVANE_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest names its targets GTest::gtest, GTest::gmock, ... itself.
endif()

# Programs find the compiler's runtime DLLs beside them, as on a Windows host
# where an application ships them: in the build's bin/, and in an
# installation's bin/ beside our DLLs, which every program built with this
# compiler needs as well.
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime_path}")
    message(FATAL_ERROR "${runtime} not found beside ${CMAKE_CXX_COMPILER}")
  endif()
  file(COPY ${runtime_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  if(BRISVANE_INSTALL)
    install(FILES ${runtime_path} TYPE BIN COMPONENT runtime)
  endif()
endforeach()
