# Debian packages of an installation, made with CPack (scripts/package.sh):
#
#   libbrisvane-user-preferences-sdk1      the three shared libraries (component runtime)
#   libbrisvane-user-preferences-sdk-dev   headers, Version.h, the CMake package, the .pc
#                                          files and the libraries' link names (development)
#   brisvane-prefs-tools                   the emulator and the command-line tool (tools)
#
# Configure with CMAKE_INSTALL_PREFIX=/usr, so that GNUInstallDirs gives the
# multiarch library folder (lib/x86_64-linux-gnu) that the packages install to.
set(CPACK_PACKAGE_NAME brisvane-user-preferences-sdk)
set(CPACK_PACKAGE_VENDOR Brisvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPackDeb puts the package summary before each component's description
# unless the summary is CPack's placeholder; each package's first line (its
# Debian synopsis) is then its own component's, below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development)
if(BRISVANE_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_STRIP_FILES OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(BRISVANE_PACKAGE_MAINTAINER "Brisvane User Preferences SDK maintainers <sdk-maintainers@brisvane.invalid>"
  CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRISVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's binaries' library dependencies come from dpkg-shlibdeps
# (libcurl, libstdc++, Boost.JSON, ...); our own libraries belong to no
# installed package, so the packages that use them name the runtime package
# themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds those libraries of ours for the tools: the build's
# library folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(brisvane_runtime_package libbrisvane-user-preferences-sdk${PROJECT_VERSION_MAJOR})
set(brisvane_same_runtime "${brisvane_runtime_package} (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${brisvane_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Client library for the Brisvane user preferences service (shared libraries)\n\
The client library and the host HTTP, JSON and log libraries it runs on.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libbrisvane-user-preferences-sdk-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The public headers include Boost's headers, and the CMake package finds
# Boost's header-only package; the compiled Boost libraries stay private to
# ours.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${brisvane_same_runtime}, libboost1.81-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Client library for the Brisvane user preferences service (development files)\n\
Headers, the CMake package and the pkg-config files of the client library and its host libraries.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME brisvane-prefs-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${brisvane_same_runtime}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Local emulator and command-line tool for the Brisvane user preferences service\n\
brisvane-prefs-emulator, a local stand-in for the service, and brisvane-prefs, which reads and changes one user's \
preferences.")

include(CPack)
