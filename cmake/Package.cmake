# What an installation gives an application's build:
#
# - the CMake package: find_package(BrisvaneUserPreferencesSDK 2.0 REQUIRED),
#   then link Brisvane::UserPreferencesSDK (which brings Qelt::Base along);
#   a request for another major version is refused, with the reason;
# - pkg-config files, one per library: brisvane-user-preferences-sdk,
#   qelt-base, qelt-base-core.
#
# Both are relocatable: each finds the installation from where it lies, so a
# moved installation (or Debian packages unpacked into any folder) works.
include(CMakePackageConfigHelpers)

# The Windows cross build compiles Boost.JSON and Boost.URL into each binary
# (cmake/Dependencies.cmake); static libraries of ours would leave those for
# an application to find, and no Windows Boost package is there to find.
if(BRISVANE_LIBRARY_TYPE STREQUAL "STATIC" AND CMAKE_CROSSCOMPILING AND WIN32)
  message(FATAL_ERROR "static libraries cannot be installed from the Windows cross build: build them shared, "
                      "or set BRISVANE_INSTALL=OFF to link them into programs of this build only")
endif()

set(BRISVANE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/BrisvaneUserPreferencesSDK)

install(EXPORT QeltTargets NAMESPACE Qelt:: DESTINATION ${BRISVANE_PACKAGE_DIR}
  COMPONENT development)
install(EXPORT BrisvaneUserPreferencesSDKTargets NAMESPACE Brisvane:: DESTINATION ${BRISVANE_PACKAGE_DIR}
  COMPONENT development)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/BrisvaneUserPreferencesSDKConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/BrisvaneUserPreferencesSDKConfig.cmake
  INSTALL_DESTINATION ${BRISVANE_PACKAGE_DIR})
# A major version changes the binary interface, so only the same major
# version serves a request: CMake's own rule, wrapped by a version file that
# says why when it refuses another major version.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/BrisvaneUserPreferencesSDKSameMajorVersion.cmake
  COMPATIBILITY SameMajorVersion)
configure_file(${CMAKE_CURRENT_LIST_DIR}/BrisvaneUserPreferencesSDKConfigVersion.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/BrisvaneUserPreferencesSDKConfigVersion.cmake @ONLY)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/BrisvaneUserPreferencesSDKConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/BrisvaneUserPreferencesSDKConfigVersion.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/BrisvaneUserPreferencesSDKSameMajorVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/BrisvaneEmulatorFixture.cmake
  ${CMAKE_CURRENT_LIST_DIR}/BrisvaneEmulatorFixtureScript.cmake
  DESTINATION ${BRISVANE_PACKAGE_DIR}
  COMPONENT development)

# The .pc files name the installation's folders relative to their own folder
# (${pcfiledir}), as deep as the library folder is (lib, or
# lib/x86_64-linux-gnu on Debian). An absolute library or include folder is
# written as it is, and so is everything under the system prefix /usr (the
# Debian packages): pkg-config leaves the system's own folders off an
# application's command line only when they are written plainly, and files
# there never move. (A build against the packages unpacked elsewhere sets
# PKG_CONFIG_SYSROOT_DIR, as for any system root.)
set(BRISVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(BRISVANE_PC_PREFIX "/usr")
  set(BRISVANE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
elseif(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(BRISVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(BRISVANE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  # The way up from the .pc files' folder to the prefix ("../.." for
  # lib/pkgconfig, "../../.." for lib/x86_64-linux-gnu/pkgconfig) depends on
  # the library folder's depth alone, so it is worked out under a stand-in
  # prefix (/root, a name only: nothing is read there). The real one is not
  # known yet: cmake --install --prefix and DESTDIR may still move it.
  # RELATIVE_PATH leaves a trailing slash, which would double the one in
  # ${prefix}/lib.
  file(RELATIVE_PATH brisvane_up /root/${BRISVANE_PKGCONFIG_DIR} /root)
  string(REGEX REPLACE "/$" "" brisvane_up "${brisvane_up}")
  set(BRISVANE_PC_PREFIX "\${pcfiledir}/${brisvane_up}")
  set(BRISVANE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(BRISVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  set(BRISVANE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# Each library as the linker names it (QeltBase10 on Windows).
foreach(library QeltBaseCore QeltBase BrisvaneUserPreferencesSDK)
  get_target_property(brisvane_name ${library} OUTPUT_NAME)
  if(NOT brisvane_name)
    set(brisvane_name ${library})
  endif()
  set(BRISVANE_PC_LINK_${library} ${brisvane_name})
endforeach()
# -L<folder> -l<name> for a library file, the folder left out where the
# linker looks anyway; -l<fallback name> where the file is not known.
function(brisvane_pc_link_flags out location fallback_name)
  if(NOT location)
    set(${out} "-l${fallback_name}" PARENT_SCOPE)
    return()
  endif()
  get_filename_component(folder "${location}" DIRECTORY)
  get_filename_component(name "${location}" NAME_WE)
  string(REGEX REPLACE "^lib" "" name "${name}")
  set(flags "-l${name}")
  if(NOT folder IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    set(flags "-L${folder} ${flags}")
  endif()
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()
# The file of an imported library (Boost's), or nothing.
function(brisvane_imported_location out target)
  set(location "")
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    get_target_property(location ${target} LOCATION)
  endif()
  set(${out} "${location}" PARENT_SCOPE)
endfunction()
# A static library's users link what it links as well: pkg-config --static
# adds the .pc files' private lines, and its definition keeps the export
# macros from marking anything for import. A shared library's private
# dependencies are its own business: the .pc files name none but our own, so
# that building against the Debian packages needs no other -dev package.
foreach(library QeltBaseCore QeltBase BrisvaneUserPreferencesSDK)
  set(BRISVANE_PC_CFLAGS_${library} "")
  set(BRISVANE_PC_PRIVATE_${library} "")
endforeach()
set(BRISVANE_PC_PRIVATE_BrisvaneUserPreferencesSDK "Requires.private: qelt-base-core = ${PROJECT_VERSION}")
if(BRISVANE_LIBRARY_TYPE STREQUAL "STATIC")
  brisvane_imported_location(brisvane_location Boost::json)
  brisvane_pc_link_flags(brisvane_boost_json "${brisvane_location}" boost_json)
  brisvane_imported_location(brisvane_location Boost::url)
  brisvane_pc_link_flags(brisvane_boost_url "${brisvane_location}" boost_url)

  set(BRISVANE_PC_CFLAGS_QeltBaseCore " -DQELTBASECORE_STATIC")
  set(BRISVANE_PC_CFLAGS_QeltBase " -DQELTBASE_STATIC")
  set(BRISVANE_PC_CFLAGS_BrisvaneUserPreferencesSDK " -DBRISVANEUSERPREFERENCESSDK_STATIC")

  set(brisvane_threads "")
  if(CMAKE_THREAD_LIBS_INIT)
    set(brisvane_threads " ${CMAKE_THREAD_LIBS_INIT}")
  endif()
  set(BRISVANE_PC_PRIVATE_QeltBaseCore "Libs.private: ${brisvane_boost_json}${brisvane_threads}")
  # libcurl by its library, not by its .pc file: pkg-config --static would
  # follow that into every library of libcurl's own static link, which a
  # system with its shared library alone (Debian's libcurl4-openssl-dev) does
  # not have.
  set(brisvane_libs "${brisvane_boost_url} -lz")
  if(BRISVANE_HTTP_TRANSPORT STREQUAL "curl")
    get_target_property(brisvane_location QeltBase BRISVANE_CURL_LIBRARY)
    brisvane_pc_link_flags(brisvane_curl "${brisvane_location}" curl)
    string(APPEND brisvane_libs " ${brisvane_curl}")
  else()
    string(APPEND brisvane_libs " -lwinhttp -lcrypt32")
  endif()
  set(BRISVANE_PC_PRIVATE_QeltBase
    "Requires.private: qelt-base-core = ${PROJECT_VERSION}\nLibs.private: ${brisvane_libs}${brisvane_threads}")
  string(APPEND BRISVANE_PC_PRIVATE_BrisvaneUserPreferencesSDK "\nLibs.private: ${brisvane_boost_url}")
endif()
foreach(pc qelt-base-core qelt-base brisvane-user-preferences-sdk)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/pkgconfig/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${BRISVANE_PKGCONFIG_DIR}
    COMPONENT development)
endforeach()
