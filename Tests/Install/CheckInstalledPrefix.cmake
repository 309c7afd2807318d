# Builds programs as an application would against an installation alone and
# runs them: through the CMake package (find_package), an application's test
# suite (Examples/ApplicationTests) through it, and with a plain
# compiler command line from the pkg-config files. Used on a `cmake --install`
# prefix (RunInstallCheck.cmake) and on the Debian packages unpacked into a
# folder (scripts/check-packages.sh).
#
# Expects: PREFIX (the installation, e.g. /tmp/x or /tmp/x/usr), PKG_CONFIG_DIR
# (its .pc files), WORK_DIR, SOURCE_DIR (the project's sources), GENERATOR,
# CXX_COMPILER, EXPECTED_VERSION; optionally CONSUMER_CXX_FLAGS,
# CONSUMER_LINKER_FLAGS, PKG_CONFIG (pkg-config's path; without it the
# pkg-config build is skipped), PKG_CONFIG_SYSROOT (the folder that stands for
# / when the .pc files name system folders, as the Debian packages' do),
# STATIC_LIBRARIES (the installation's libraries are static).
#
# No library path is set: the programs find the installed libraries by their
# run paths only.

include(${CMAKE_CURRENT_LIST_DIR}/../RunStep.cmake)

# The example prints its usage and exits 64 without arguments: it loaded.
function(expect_usage_exit program)
  execute_process(COMMAND ${program} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 64 OR NOT output MATCHES "usage:")
    message(FATAL_ERROR "${program} should print its usage and exit 64, exit ${result}:\n${output}")
  endif()
endfunction()

# The installed tools run and refuse a wrong command line as built: status 64,
# nothing on stdout, the problem and a pointer to --help on stderr.
function(expect_tool_usage_error program)
  execute_process(COMMAND ${program} --no-such-option TIMEOUT 30 RESULT_VARIABLE result OUTPUT_VARIABLE output
    ERROR_VARIABLE error)
  get_filename_component(name ${program} NAME)
  set(expected "${name}: unknown option --no-such-option\nRun with --help for usage.\n")
  if(NOT result EQUAL 64 OR NOT output STREQUAL "" OR NOT error STREQUAL expected)
    message(FATAL_ERROR "${program} should refuse an unknown option with status 64, exit ${result}:\n${output}${error}")
  endif()
endfunction()
foreach(tool brisvane-prefs brisvane-prefs-emulator)
  if(EXISTS ${PREFIX}/bin/${tool})
    expect_tool_usage_error(${PREFIX}/bin/${tool})
  endif()
endforeach()

set(consumer ${WORK_DIR}/consumer)
file(REMOVE_RECURSE ${consumer})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/Tests/Install/consumer -B ${consumer} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_PREFIX_PATH=${PREFIX}
    -DEXPECTED_VERSION=${EXPECTED_VERSION}
    -DEXPORTS_CHECK_SOURCE=${SOURCE_DIR}/Tests/Exports/ExportsCheck.cpp
    -DEXAMPLE_SOURCE=${SOURCE_DIR}/Examples/PreferencesExample.cpp
    "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${consumer})
run(${consumer}/installed-exports-check)
run(${consumer}/installed-flat-include)
expect_usage_exit(${consumer}/installed-example)
message(STATUS "find_package: the installation builds and runs an application")

# A request for the major version before this one is refused, with the reason.
string(REGEX MATCH "^[0-9]+" major "${EXPECTED_VERSION}")
if(major GREATER 1)
  math(EXPR older_major "${major} - 1")
  set(older ${WORK_DIR}/older-major)
  file(REMOVE_RECURSE ${older})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/Tests/Install/older-major -B ${older} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${PREFIX} -DREQUESTED_VERSION=${older_major}.1
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0 OR NOT output MATCHES "does not serve the requested version ${older_major}\\.1: major version ${major} changed the")
    message(FATAL_ERROR "find_package(BrisvaneUserPreferencesSDK ${older_major}.1) should fail, saying why; "
                        "exit ${result}:\n${output}")
  endif()
  message(STATUS "find_package: a request for version ${older_major}.1 is refused with the reason")
endif()

# An application's own tests against the installation: with the shipped mock,
# the scripted HTTP client, and the emulator through CTest fixtures.
set(application_tests ${WORK_DIR}/application-tests)
file(REMOVE_RECURSE ${application_tests})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/Examples/ApplicationTests -B ${application_tests} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_PREFIX_PATH=${PREFIX}
    "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${application_tests})
run(${CMAKE_CTEST_COMMAND} --test-dir ${application_tests} --output-on-failure)
message(STATUS "an application's tests build and pass against the installation")

if(NOT PKG_CONFIG)
  message(STATUS "pkg-config not found: the build from the .pc files is skipped")
  return()
endif()
# Only our .pc files are seen, none of the system's.
set(ENV{PKG_CONFIG_PATH} ${PKG_CONFIG_DIR})
set(ENV{PKG_CONFIG_LIBDIR} ${PKG_CONFIG_DIR})
if(PKG_CONFIG_SYSROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${PKG_CONFIG_SYSROOT})
endif()
function(pkg_config out)
  execute_process(COMMAND ${PKG_CONFIG} ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: pkg-config ${ARGN}\n${error}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()
foreach(module qelt-base-core qelt-base brisvane-user-preferences-sdk)
  pkg_config(version --modversion ${module})
  if(NOT version STREQUAL EXPECTED_VERSION)
    message(FATAL_ERROR "${module}.pc says version ${version}, expected ${EXPECTED_VERSION}")
  endif()
endforeach()
# Static libraries bring what they link, which pkg-config --static adds.
set(pkg_config_link_kind "")
if(STATIC_LIBRARIES)
  set(pkg_config_link_kind --static)
endif()
pkg_config(flags ${pkg_config_link_kind} --cflags --libs brisvane-user-preferences-sdk)
pkg_config(libdir --variable=libdir brisvane-user-preferences-sdk)
if(NOT IS_DIRECTORY "${libdir}")
  message(FATAL_ERROR "the .pc file's libdir ${libdir} is not a folder")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CONSUMER_CXX_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${CONSUMER_LINKER_FLAGS}")
# An application of ours gives the run path itself, as any application using
# libraries outside the system's folders must.
set(compile ${CXX_COMPILER} -std=c++20 ${cxx_flags} ${linker_flags})
set(link ${flags} -Wl,-rpath,${libdir})
run(${compile} ${SOURCE_DIR}/Examples/PreferencesExample.cpp -o ${WORK_DIR}/pkg-config-example ${link})
expect_usage_exit(${WORK_DIR}/pkg-config-example)
run(${compile} "-DEXPECTED_VERSION=\"${EXPECTED_VERSION}\"" ${SOURCE_DIR}/Tests/Install/consumer/FlatInclude.cpp
    -o ${WORK_DIR}/pkg-config-flat-include ${link})
run(${WORK_DIR}/pkg-config-flat-include)
message(STATUS "pkg-config: the installation builds and runs an application")
