# Installs the built tree into a fresh prefix, builds the exports check as an
# application would (find_package on the installed package alone), and runs it.
#
# Expects: BUILD_DIR, WORK_DIR, CONSUMER_DIR, EXPORTS_CHECK_SOURCE, GENERATOR,
# CONSUMER_CXX_FLAGS, CONSUMER_LINKER_FLAGS.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${output}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DEXPORTS_CHECK_SOURCE=${EXPORTS_CHECK_SOURCE}
    "-DCMAKE_CXX_FLAGS=${CONSUMER_CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CONSUMER_LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
# No library path is set: the installed libraries must be found by their own
# run paths.
run(${WORK_DIR}/consumer/installed-exports-check)
message(STATUS "the installed package builds and runs an application")
