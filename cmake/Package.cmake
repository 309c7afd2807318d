# The installed CMake package: an application finds the library with
#   find_package(BrisvaneUserPreferencesSDK 1.0 REQUIRED)
# and links Brisvane::UserPreferencesSDK (which brings Qelt::Base along).
include(CMakePackageConfigHelpers)

set(BRISVANE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/BrisvaneUserPreferencesSDK)

install(EXPORT QeltTargets NAMESPACE Qelt:: DESTINATION ${BRISVANE_PACKAGE_DIR})
install(EXPORT BrisvaneUserPreferencesSDKTargets NAMESPACE Brisvane:: DESTINATION ${BRISVANE_PACKAGE_DIR})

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
  DESTINATION ${BRISVANE_PACKAGE_DIR})
