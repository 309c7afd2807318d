# Builds an application that adds the project with add_subdirectory, in a
# fresh folder, without GoogleTest, Google Benchmark or CLI11 to be found, runs
# it, and checks that installing the application installs nothing of ours.
#
# Expects: SOURCE_DIR, WORK_DIR, GENERATOR, CXX_COMPILER, BUILD_TYPE,
# CONSUMER_CXX_FLAGS, CONSUMER_LINKER_FLAGS.
file(REMOVE_RECURSE ${WORK_DIR})
set(build ${WORK_DIR}/build)
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/../RunStep.cmake)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/Tests/Vendoring/consumer -B ${build} -G ${GENERATOR}
    -DBRISVANE_SOURCE_DIR=${SOURCE_DIR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON
    "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINKER_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${CONSUMER_LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${build})
run(${build}/app-bin/vendored-app)

run(${CMAKE_COMMAND} --install ${build} --prefix ${prefix})
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
if(NOT installed STREQUAL "bin/vendored-app")
  message(FATAL_ERROR "installing the application should install only bin/vendored-app, not: ${installed}")
endif()
message(STATUS "the project builds inside an application, and installs nothing of its own there")
