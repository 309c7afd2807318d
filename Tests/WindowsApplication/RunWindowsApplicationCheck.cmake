# Installs the build into a fresh prefix, builds Examples/ against it as a
# Windows application's build would, and runs the example from the installed
# bin/ against the emulator whose URL the fixture's file names
# (BRISVANE_EMULATOR_URL_FILE, a Wine path); then builds and runs an
# application's own tests (Examples/ApplicationTests) for Windows under Wine.
#
# Expects: BUILD_DIR, WORK_DIR, SOURCE_DIR, GENERATOR, TOOLCHAIN_FILE, WINE,
# WARNINGS_AS_ERRORS.

include(${CMAKE_CURRENT_LIST_DIR}/../RunStep.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(examples ${WORK_DIR}/examples)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/Examples -B ${examples} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=Release
    -DBRISVANE_WARNINGS_AS_ERRORS=${WARNINGS_AS_ERRORS})
run(${CMAKE_COMMAND} --build ${examples})

# Shipped as an application is: the program beside the installed DLLs.
file(COPY ${examples}/preferences-example.exe DESTINATION ${prefix}/bin)

string(REGEX REPLACE "^[A-Za-z]:" "" url_file "$ENV{BRISVANE_EMULATOR_URL_FILE}")
string(REPLACE "\\" "/" url_file "${url_file}")
file(READ ${url_file} url)
string(STRIP "${url}" url)

# Wine looks for DLLs in no folder of this build unless told to.
unset(ENV{WINEPATH})
foreach(variable http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY)
  unset(ENV{${variable}})
endforeach()
execute_process(COMMAND ${WINE} preferences-example.exe ${url} windows-application alice
  WORKING_DIRECTORY ${prefix}/bin
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
set(expected_steps "set theme=dark: ok" "get theme: ok" "  theme = dark" "list: ok" "clear theme: ok")
foreach(step IN LISTS expected_steps)
  string(FIND "${output}" "${step}\n" at)
  if(at EQUAL -1)
    set(missing "${step}")
    break()
  endif()
endforeach()
if(NOT result EQUAL 0 OR missing)
  file(GLOB installed RELATIVE ${prefix}/bin ${prefix}/bin/*)
  list(JOIN installed " " installed)
  message(FATAL_ERROR "the example run from the installed bin/ (${installed}) against ${url} "
                      "should report every step ok (\"${missing}\" not seen), exit ${result}:\n${output}")
endif()
message(STATUS "the example, built against the installation, ran from its bin/:\n${output}")

# An application's own tests, built for Windows against the installation as
# Docs/Windows.md says (GoogleTest from its sources, the DLLs beside the test
# programs), discovered and run under Wine, the emulator fixtures included.
set(application_tests ${WORK_DIR}/application-tests)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/Examples/ApplicationTests -B ${application_tests} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${application_tests})
run(${CMAKE_CTEST_COMMAND} --test-dir ${application_tests} --output-on-failure)
message(STATUS "an application's tests build and pass for Windows, under Wine")
