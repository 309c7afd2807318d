# brisvane_add_emulator_fixture(<name> [SETTINGS <file>] [TOKEN_FILE <file>]
#                               [ARGS <emulator option>...])
#
# Registers a CTest fixture <name>: a setup test <name>.start that starts the
# local emulator (Brisvane::prefs-emulator) on 127.0.0.1 with a free port, and
# a cleanup test <name>.stop that stops it cleanly. ARGS go to the emulator as
# they are, for fault injection say (--fault-rate 0.5 --fault-seed 7).
#
# A test that uses the emulator requires the fixture and learns its URL from
# the file that BRISVANE_EMULATOR_URL_FILE names (CTest cannot hand a test a
# value known only once the setup test has run, such as a free port). The
# function sets, in the caller's scope:
#
#   <name>_URL_FILE          that file, as the tests see it
#   <name>_TEST_PROPERTIES   FIXTURES_REQUIRED and ENVIRONMENT for the tests:
#
#   set_tests_properties(my-test PROPERTIES ${prefs_TEST_PROPERTIES})
#   gtest_discover_tests(my-tests PROPERTIES ${prefs_TEST_PROPERTIES})
#
# Brisvane::UserPreferencesSDK_testing's Testing::emulatorUrlFromFixture()
# reads the file.
#
# The installed package defines the function, and so does the project where an
# application builds it inside its own (add_subdirectory, FetchContent): there
# the emulator is built with BRISVANE_BUILD_TOOLS=ON.

# A path as the emulator and the tests see it. Under Wine (a Windows build
# whose tests run on a Linux host) that is the host's path on drive Z:, which
# a Wine prefix maps to the host's root.
function(_brisvane_fixture_visible_path out path)
  if(CMAKE_CROSSCOMPILING AND WIN32 AND NOT CMAKE_HOST_WIN32)
    string(REPLACE "/" "\\" path "${path}")
    set(path "Z:${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(brisvane_add_emulator_fixture name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SETTINGS;TOKEN_FILE" "ARGS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "brisvane_add_emulator_fixture: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  # A cross build starts the emulator through its emulator (Wine); without
  # one, the tests that need the fixture are disabled rather than failed.
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(STATUS "brisvane_add_emulator_fixture(${name}): no Wine (CMAKE_CROSSCOMPILING_EMULATOR) to start the "
                   "Windows emulator with: the tests that need it are disabled")
    set(${name}_URL_FILE "" PARENT_SCOPE)
    set(${name}_TEST_PROPERTIES DISABLED TRUE PARENT_SCOPE)
    return()
  endif()
  if(NOT TARGET Brisvane::prefs-emulator)
    # Built here, the library is a target of this build; installed, an
    # imported one.
    set(built_here FALSE)
    if(TARGET Brisvane::UserPreferencesSDK)
      get_target_property(imported Brisvane::UserPreferencesSDK IMPORTED)
      if(NOT imported)
        set(built_here TRUE)
      endif()
    endif()
    if(built_here)
      message(FATAL_ERROR "brisvane_add_emulator_fixture: Brisvane::prefs-emulator is not built: configure with "
                          "-DBRISVANE_BUILD_TOOLS=ON (or set it ON before add_subdirectory or "
                          "FetchContent_MakeAvailable adds the project)")
    endif()
    message(FATAL_ERROR "brisvane_add_emulator_fixture: Brisvane::prefs-emulator is not known: install the "
                        "brisvane-prefs-tools package beside the development one, or install a build of the "
                        "project made with its tools")
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/brisvane-emulator-fixture/${name})
  set(url_file ${dir}/url)
  _brisvane_fixture_visible_path(visible_url_file ${url_file})
  set(emulator_args --host 127.0.0.1 --port 0 --port-file ${visible_url_file})
  set(token_file "")
  if(arg_SETTINGS)
    get_filename_component(settings ${arg_SETTINGS} ABSOLUTE)
    _brisvane_fixture_visible_path(settings ${settings})
    list(APPEND emulator_args --settings ${settings})
  endif()
  if(arg_TOKEN_FILE)
    get_filename_component(token_file ${arg_TOKEN_FILE} ABSOLUTE)
    _brisvane_fixture_visible_path(visible_token_file ${token_file})
    list(APPEND emulator_args --token-file ${visible_token_file})
  endif()
  list(APPEND emulator_args ${arg_ARGS})

  # What the start and stop need, in a file of their own per configuration:
  # a list does not survive a test's command line whole.
  set(launch_file ${dir}/launch-$<CONFIG>.cmake)
  file(GENERATE OUTPUT ${launch_file} CONTENT
"set(EMULATOR [==[$<TARGET_FILE:Brisvane::prefs-emulator>]==])
set(LAUNCHER [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
set(EMULATOR_ARGS [==[${emulator_args}]==])
set(FIXTURE_DIR [==[${dir}]==])
set(URL_FILE [==[${url_file}]==])
set(TOKEN_FILE [==[${token_file}]==])
")
  # Found beside this file, wherever the function is called from.
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/BrisvaneEmulatorFixtureScript.cmake)
  add_test(NAME ${name}.start COMMAND ${CMAKE_COMMAND} -DACTION=start -DLAUNCH_FILE=${launch_file} -P ${script})
  add_test(NAME ${name}.stop COMMAND ${CMAKE_COMMAND} -DACTION=stop -DLAUNCH_FILE=${launch_file} -P ${script})
  set_tests_properties(${name}.start PROPERTIES FIXTURES_SETUP ${name} TIMEOUT 60)
  set_tests_properties(${name}.stop PROPERTIES FIXTURES_CLEANUP ${name} TIMEOUT 60)

  set(${name}_URL_FILE ${visible_url_file} PARENT_SCOPE)
  set(${name}_TEST_PROPERTIES FIXTURES_REQUIRED ${name} ENVIRONMENT "BRISVANE_EMULATOR_URL_FILE=${visible_url_file}"
      PARENT_SCOPE)
endfunction()
