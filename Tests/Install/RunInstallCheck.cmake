# Installs the built tree into a fresh prefix, then builds and runs programs
# against it as an application would (CheckInstalledPrefix.cmake).
#
# Expects: BUILD_DIR, WORK_DIR, LIBDIR (the install's library folder, relative),
# and what CheckInstalledPrefix.cmake expects but PREFIX and PKG_CONFIG_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)
set(PKG_CONFIG_DIR ${PREFIX}/${LIBDIR}/pkgconfig)

include(${CMAKE_CURRENT_LIST_DIR}/../RunStep.cmake)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
include(${CMAKE_CURRENT_LIST_DIR}/CheckInstalledPrefix.cmake)
