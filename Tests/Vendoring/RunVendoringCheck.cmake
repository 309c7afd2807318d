# Builds an application that brings the project into its own build, in a fresh
# folder, without GoogleTest or Google Benchmark to be found, runs it, checks
# which of our shared libraries it needs, and checks that installing the
# application installs nothing of ours.
#
# FORM is AddSubdirectoryShared (the libraries alone, and CLI11 is not needed
# either) or FetchContentStaticWithTools (static libraries, the emulator, and
# the application's CTest test against the emulator fixture).
#
# Expects: FORM, SOURCE_DIR, WORK_DIR, GENERATOR, CXX_COMPILER, BUILD_TYPE,
# CONSUMER_CXX_FLAGS, CONSUMER_LINKER_FLAGS; READELF (empty where programs are
# not ELF files, and the check of what the application needs is skipped).
file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/../RunStep.cmake)

if(FORM STREQUAL "AddSubdirectoryShared")
  set(form_options -DVENDOR_WITH=add_subdirectory -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON
      -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
  set(build_options "")
  set(shared TRUE)
  set(tools FALSE)
elseif(FORM STREQUAL "FetchContentStaticWithTools")
  # Unoptimised: the emulator's HTTP server alone takes most of a minute to
  # compile optimised, and what is checked here is how the project is brought
  # in, not how it is compiled. Of the tools, the emulator is what the
  # application's test needs.
  set(form_options -DVENDOR_WITH=FetchContent -DBUILD_SHARED_LIBS=OFF -DBRISVANE_BUILD_TOOLS=ON
      -DCMAKE_BUILD_TYPE=Debug)
  set(build_options --target vendored-app brisvane-prefs-emulator)
  set(shared FALSE)
  set(tools TRUE)
else()
  message(FATAL_ERROR "FORM must be AddSubdirectoryShared or FetchContentStaticWithTools, not '${FORM}'")
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/Tests/Vendoring/consumer -B ${build} -G ${GENERATOR}
    -DBRISVANE_SOURCE_DIR=${SOURCE_DIR}
    ${form_options}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINKER_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${CONSUMER_LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${build} ${build_options})
set(app ${build}/app-bin/vendored-app)
run(${app})

# Shared, the application needs the client library's .so; static, none of
# ours, so that no copy installed on the system can stand in for its own.
if(READELF)
  execute_process(COMMAND ${READELF} -d ${app} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${READELF} -d ${app} failed")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*lib(Qelt|Brisvane)[^\n]*" ours "${dynamic}")
  if(shared AND NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libBrisvaneUserPreferencesSDK\\.so")
    message(FATAL_ERROR "built shared, the application should need libBrisvaneUserPreferencesSDK.so:\n${dynamic}")
  elseif(NOT shared AND ours)
    message(FATAL_ERROR "built static, the application should need none of our shared libraries, not: ${ours}")
  endif()
endif()

if(tools)
  run(${CMAKE_CTEST_COMMAND} --test-dir ${build} --output-on-failure)
endif()

run(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
if(NOT installed STREQUAL "bin/vendored-app")
  message(FATAL_ERROR "installing the application should install only bin/vendored-app, not: ${installed}")
endif()
message(STATUS "${FORM}: the project builds inside an application, and installs nothing of its own there")
