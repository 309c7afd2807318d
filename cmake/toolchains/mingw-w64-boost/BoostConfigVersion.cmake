# The build machine's Boost version; any newer one serves a request, as with
# Boost's own package.
include(${CMAKE_CURRENT_LIST_DIR}/HostBoostHeaders.cmake)
set(PACKAGE_VERSION ${BRISVANE_HOST_BOOST_VERSION})
if(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_VERSION VERSION_EQUAL PACKAGE_FIND_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
