#!/usr/bin/env bash
# Debian packages of the project: a Release build (preset `package`, installed
# under /usr) packed by CPack into
#
#   libbrisvane-user-preferences-sdk2      the shared libraries (named after their SONAME version)
#   libbrisvane-user-preferences-sdk-dev   headers, CMake package, pkg-config files
#   brisvane-prefs-tools                   the emulator and the command-line tool
#   libbrisvane-user-preferences-sdk-doc   the HTML API reference
#
# Besides the build, the packages hold what the target debian-package-files
# makes: the API reference (Doxygen), the tools' man pages (help2man, from
# the built tools' --help) and each package's copyright and changelogs.
#
# The .deb files are left in build/package/packages/, and their paths printed.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

PRESET=package
BUILD_DIR="${PROJECT_ROOT}/build/${PRESET}"
PACKAGES_DIR="${BUILD_DIR}/packages"

# CPack's Debian generator runs file on every installed file to find the
# programs and libraries that dpkg-shlibdeps reads; Doxygen builds the doc
# package's reference (with a Python filter), and help2man the tools' man pages.
EXTRA_COMMANDS=(file:file doxygen:doxygen python3:python3 help2man:help2man)
install_missing_packages
configure_and_build
echo "==> Building the API reference, the man pages and the packages' doc files"
cmake --build --preset "${PRESET}" --target debian-package-files
echo "==> Packing"
rm -f "${PACKAGES_DIR}"/*.deb
cpack --preset "${PRESET}" >"${BUILD_DIR}/cpack.log" 2>&1 || {
  cat "${BUILD_DIR}/cpack.log" >&2
  exit 1
}
shopt -s nullglob
debs=("${PACKAGES_DIR}"/*.deb)
if [ "${#debs[@]}" -eq 0 ]; then
  echo "error: CPack made no .deb in ${PACKAGES_DIR}" >&2
  exit 1
fi
printf '%s\n' "${debs[@]}"
