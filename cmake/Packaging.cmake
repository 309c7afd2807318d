# Debian packages of an installation, made with CPack (scripts/package.sh):
#
#   libbrisvane-user-preferences-sdk2      the three shared libraries (component runtime;
#                                          the number is the major version, the SONAMEs')
#   libbrisvane-user-preferences-sdk-dev   headers, Version.h, the CMake package, the .pc
#                                          files and the libraries' link names (development)
#   brisvane-prefs-tools                   the emulator and the command-line tool, with
#                                          their man pages (tools)
#   libbrisvane-user-preferences-sdk-doc   the HTML API reference (doc)
#
# Configure with CMAKE_INSTALL_PREFIX=/usr, so that GNUInstallDirs gives the
# multiarch library folder (lib/x86_64-linux-gnu) that the packages install to.
#
# Each package also holds /usr/share/doc/<package>/copyright, changelog.gz (the
# project's CHANGELOG.md) and changelog.Debian.gz. Those, the man pages and the
# reference are built by the target `debian-package-files` (scripts/package.sh
# builds it before CPack), and are installed only into the packages, not by a
# plain `cmake --install`. The files they come from are in packaging/debian/.
set(CPACK_PACKAGE_NAME brisvane-user-preferences-sdk)
set(CPACK_PACKAGE_VENDOR Brisvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPackDeb puts the package summary before each component's description
# unless the summary is CPack's placeholder; each package's first line (its
# Debian synopsis) is then its own component's, below. The lines after it
# stay under 80 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development doc)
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
# The packages' changelog names the source they are all built from.
set(CPACK_DEBIAN_PACKAGE_SOURCE ${CPACK_PACKAGE_NAME})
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
# The shlibs file (only the runtime package has shared libraries) gives a
# package built against ours a dependency, through dpkg-shlibdeps, on this
# runtime package of at least this version: the SONAMEs change with the major
# version only, so every later release of the same major version serves it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The linker cache is updated by dpkg's ldconfig trigger, not by maintainer
# scripts: CPack's own postinst and postrm are taken out once it has made the
# package (RemoveLdconfigScripts.cmake), and without a postrm `dpkg -r` removes
# the package entirely.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/RemoveLdconfigScripts.cmake)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Client library for the Brisvane user preferences service (shared libraries)\n\
The client library and the host HTTP, JSON and log libraries it runs on.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libbrisvane-user-preferences-sdk-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The public headers include Boost's headers, and the CMake package finds
# Boost's header-only package; the compiled Boost libraries stay private to
# ours.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${brisvane_same_runtime}, libboost1.81-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS libbrisvane-user-preferences-sdk-doc)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Client library for the Brisvane user preferences service (development files)\n\
Headers, the CMake package and the pkg-config files of the client library and\n\
its host libraries.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME brisvane-prefs-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${brisvane_same_runtime}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Local emulator and command-line tool for the Brisvane user preferences service\n\
brisvane-prefs-emulator, a local stand-in for the service, and brisvane-prefs,\n\
which reads and changes one user's preferences.")

set(CPACK_DEBIAN_DOC_PACKAGE_NAME libbrisvane-user-preferences-sdk-doc)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_DOC_DESCRIPTION
  "Client library for the Brisvane user preferences service (API reference)\n\
The HTML reference of the client library and its host libraries, with the\n\
guides to building, configuring and testing an application.")

# The date of the packages' changelog entry and man pages: SOURCE_DATE_EPOCH
# when the builder sets it, else the time of the sources' last commit, so that
# the same sources give the same packages; a source tree outside Git gets a
# fixed date.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(BRISVANE_PACKAGE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  set(BRISVANE_PACKAGE_EPOCH 1767225600) # 2026-01-01 00:00:00 UTC
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE brisvane_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE brisvane_git_status ERROR_QUIET)
    if(brisvane_git_status EQUAL 0 AND brisvane_commit_time MATCHES "^[0-9]+$")
      set(BRISVANE_PACKAGE_EPOCH ${brisvane_commit_time})
    endif()
  endif()
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
set(brisvane_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${BRISVANE_PACKAGE_EPOCH})
string(TIMESTAMP brisvane_package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(brisvane_saved_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} "${brisvane_saved_epoch}")
endif()

if(BRISVANE_BUILD_TOOLS)
  include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)
endif()

# brisvane_install_package_files(COMPONENT FILES... DESTINATION DIR): installs
# built files into COMPONENT's package only, failing with the way out when
# they have not been built.
function(brisvane_install_package_files component)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION" "FILES")
  foreach(file IN LISTS arg_FILES)
    install(CODE "if(NOT EXISTS [[${file}]])
  message(FATAL_ERROR [[${file} is not built: build the target debian-package-files before packing (scripts/package.sh does)]])
endif()" COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
  install(FILES ${arg_FILES} DESTINATION ${arg_DESTINATION} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

set(brisvane_debian_dir ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${brisvane_debian_dir}/copyright @ONLY)
# gzip -n leaves the file's name and time out of the header: the same file
# gives the same bytes.
set(brisvane_upstream_changelog ${brisvane_debian_dir}/changelog.gz)
add_custom_command(OUTPUT ${brisvane_upstream_changelog}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${brisvane_debian_dir}/changelog
  COMMAND gzip -9nf ${brisvane_debian_dir}/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  VERBATIM)
set(brisvane_debian_files ${brisvane_upstream_changelog})
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} brisvane_component_upper)
  set(brisvane_debian_package ${CPACK_DEBIAN_${brisvane_component_upper}_PACKAGE_NAME})
  set(brisvane_package_dir ${brisvane_debian_dir}/${brisvane_debian_package})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.Debian.in
    ${brisvane_package_dir}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${brisvane_package_dir}/changelog.Debian.gz
    COMMAND gzip -9nkf ${brisvane_package_dir}/changelog.Debian
    DEPENDS ${brisvane_package_dir}/changelog.Debian
    VERBATIM)
  list(APPEND brisvane_debian_files ${brisvane_package_dir}/changelog.Debian.gz)
  brisvane_install_package_files(${component}
    FILES ${brisvane_debian_dir}/copyright ${brisvane_upstream_changelog}
      ${brisvane_package_dir}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${brisvane_debian_package})
endforeach()

add_custom_target(debian-package-files DEPENDS ${brisvane_debian_files})
if(BRISVANE_BUILD_TOOLS)
  add_dependencies(debian-package-files man-pages)
  brisvane_install_package_files(tools FILES ${BRISVANE_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The reference, as the docs target builds it (Docs/CMakeLists.txt).
set(brisvane_html_dir ${PROJECT_BINARY_DIR}/Docs/html)
if(TARGET docs)
  add_dependencies(debian-package-files docs)
else()
  add_custom_target(docs-unavailable
    COMMAND ${CMAKE_COMMAND} -E echo
      "error: Doxygen or Python 3 not found, so no API reference for the doc package: install doxygen and python3 and configure again"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  add_dependencies(debian-package-files docs-unavailable)
endif()
install(CODE "if(NOT EXISTS [[${brisvane_html_dir}/index.html]])
  message(FATAL_ERROR [[The API reference is not built: build the target debian-package-files before packing (scripts/package.sh does)]])
endif()" COMPONENT doc EXCLUDE_FROM_ALL)
install(DIRECTORY ${brisvane_html_dir} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DOC_PACKAGE_NAME}
  COMPONENT doc EXCLUDE_FROM_ALL)

include(CPack)
