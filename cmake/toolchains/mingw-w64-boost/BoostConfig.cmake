# Boost for a build with the mingw-w64 toolchain file: the build machine's
# header-only libraries as Boost::headers. Libraries that need building
# (Boost.JSON, Boost.URL) have no Windows build to offer, so asking for them
# as components fails.
#
# The build machine's include folder cannot go on the cross compiler's path
# whole (its C library headers would shadow the target's), so a folder in the
# build holding only a link to Boost's headers stands in for it.
if(TARGET Boost::headers)
  return()
endif()

foreach(component IN LISTS Boost_FIND_COMPONENTS)
  if(NOT component STREQUAL "headers" AND Boost_FIND_REQUIRED_${component})
    set(Boost_FOUND FALSE)
    set(Boost_NOT_FOUND_MESSAGE
      "Boost's ${component} library has no Windows build here: only the header-only libraries are offered")
    return()
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/HostBoostHeaders.cmake)
set(brisvane_boost_headers ${CMAKE_BINARY_DIR}/brisvane-host-headers)
file(MAKE_DIRECTORY ${brisvane_boost_headers})
file(CREATE_LINK ${BRISVANE_HOST_INCLUDE_DIR}/boost ${brisvane_boost_headers}/boost SYMBOLIC)

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${brisvane_boost_headers})
# Boost's automatic linking is MSVC's and finds nothing here.
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
add_library(Boost::boost ALIAS Boost::headers)
set(Boost_headers_FOUND TRUE)
unset(brisvane_boost_headers)
