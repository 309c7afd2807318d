# What an installation gives an application's build:
#
# - the CMake package: find_package(BrisvaneUserPreferencesSDK 1.1 REQUIRED),
#   then link Brisvane::UserPreferencesSDK (which brings Qelt::Base along);
# - pkg-config files, one per library: brisvane-user-preferences-sdk,
#   qelt-base, qelt-base-core.
#
# Both are relocatable: each finds the installation from where it lies, so a
# moved installation (or Debian packages unpacked into any folder) works.
include(CMakePackageConfigHelpers)

set(BRISVANE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/BrisvaneUserPreferencesSDK)

install(EXPORT QeltTargets NAMESPACE Qelt:: DESTINATION ${BRISVANE_PACKAGE_DIR}
  COMPONENT development)
install(EXPORT BrisvaneUserPreferencesSDKTargets NAMESPACE Brisvane:: DESTINATION ${BRISVANE_PACKAGE_DIR}
  COMPONENT development)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/BrisvaneUserPreferencesSDKConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/BrisvaneUserPreferencesSDKConfig.cmake
  INSTALL_DESTINATION ${BRISVANE_PACKAGE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/BrisvaneUserPreferencesSDKConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/BrisvaneUserPreferencesSDKConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/BrisvaneUserPreferencesSDKConfigVersion.cmake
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
foreach(pc qelt-base-core qelt-base brisvane-user-preferences-sdk)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/pkgconfig/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${BRISVANE_PKGCONFIG_DIR}
    COMPONENT development)
endforeach()
