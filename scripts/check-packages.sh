#!/usr/bin/env bash
# The Debian packages as a user gets them: makes them (scripts/package.sh),
# unpacks every .deb into one fresh folder with dpkg-deb -x (nothing there is
# fixed by hand), checks each package's fields and contents, builds the example
# and the other installed-package programs against that folder through
# find_package and through pkg-config, and runs them and the tools from it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"${PROJECT_ROOT}/scripts/package.sh"

PACKAGES_DIR="${PROJECT_ROOT}/build/package/packages"
WORK="${PROJECT_ROOT}/build/package/check"
ROOT="${WORK}/root"
VERSION="$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' "${PROJECT_ROOT}/CMakeLists.txt")"
MULTIARCH="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
RUNTIME=libbrisvane-user-preferences-sdk1
DEV=libbrisvane-user-preferences-sdk-dev
TOOLS=brisvane-prefs-tools

fail() {
  echo "error: $*" >&2
  exit 1
}
[ -n "${VERSION}" ] || fail "no project version found in CMakeLists.txt"

deb_of() {
  local debs=("${PACKAGES_DIR}/$1_${VERSION}_"*.deb)
  [ -f "${debs[0]}" ] || fail "no package $1 of version ${VERSION} in ${PACKAGES_DIR}"
  echo "${debs[0]}"
}

# expect_depends PACKAGE PATTERN...: each pattern (an extended regex) matches
# one entry of the package's Depends.
expect_depends() {
  local package="$1" depends
  shift
  depends="$(dpkg-deb -f "$(deb_of "${package}")" Depends | tr ',' '\n' | sed 's/^ *//')"
  echo "    ${package}: Depends: $(echo "${depends}" | paste -sd, | sed 's/,/, /g')"
  for pattern in "$@"; do
    grep -Eqx "${pattern}" <<<"${depends}" || fail "${package} should depend on ${pattern}"
  done
}

# expect_files PACKAGE PATH...: the package holds each path (relative to /).
expect_files() {
  local package="$1" contents
  shift
  contents="$(dpkg-deb -c "$(deb_of "${package}")" | awk '{print $6}' | sed 's|^\./||')"
  for path in "$@"; do
    grep -qx "${path}" <<<"${contents}" || fail "${package} should hold /${path}"
  done
  local outside
  outside="$(grep -v '^usr/' <<<"${contents}" || true)"
  if [ -n "${outside//$'\n'/}" ]; then
    fail "${package} holds files outside /usr: ${outside}"
  fi
}

# expect_no_files PACKAGE REGEX: no path of the package matches.
expect_no_files() {
  local contents
  contents="$(dpkg-deb -c "$(deb_of "$1")" | awk '{print $6}')"
  if grep -Eq "$2" <<<"${contents}"; then
    fail "$1 should hold nothing matching $2: $(grep -E "$2" <<<"${contents}" | paste -sd' ')"
  fi
}

echo "==> Checking the packages' fields and contents"
libdir="usr/lib/${MULTIARCH}"
expect_depends "${RUNTIME}" 'libcurl4( .*)?' 'libc6( .*)?' 'libstdc\+\+6( .*)?'
expect_depends "${DEV}" "${RUNTIME} \(= ${VERSION}\)" 'libboost1\.81-dev'
expect_depends "${TOOLS}" "${RUNTIME} \(= ${VERSION}\)" 'libboost-json1\.81\.0( .*)?'
expect_files "${RUNTIME}" \
  "${libdir}/libBrisvaneUserPreferencesSDK.so.${VERSION}" "${libdir}/libBrisvaneUserPreferencesSDK.so.1" \
  "${libdir}/libQeltBase.so.${VERSION}" "${libdir}/libQeltBaseCore.so.${VERSION}"
expect_no_files "${RUNTIME}" '(\.so|\.h|\.pc|\.cmake)$'
expect_files "${DEV}" \
  usr/include/BrisvaneUserPreferencesSDK.h \
  usr/include/BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h \
  usr/include/BrisvaneUserPreferencesSDK/Version.h \
  usr/include/BrisvaneUserPreferencesSDK/mocks/MockUserPreferences.h \
  usr/include/BrisvaneUserPreferencesSDK/testing/ScriptedHttpClient.h \
  usr/include/Qelt/HTTPClient.h usr/include/Qelt/JSONNode.h \
  "${libdir}/libBrisvaneUserPreferencesSDK.so" \
  "${libdir}/cmake/BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDKConfig.cmake" \
  "${libdir}/cmake/BrisvaneUserPreferencesSDK/BrisvaneEmulatorFixture.cmake" \
  usr/include/BrisvaneUserPreferencesSDK/testing/EmulatorFixture.h \
  "${libdir}/pkgconfig/brisvane-user-preferences-sdk.pc" \
  "${libdir}/pkgconfig/qelt-base.pc" "${libdir}/pkgconfig/qelt-base-core.pc"
expect_no_files "${DEV}" '\.so\.'
expect_files "${TOOLS}" usr/bin/brisvane-prefs usr/bin/brisvane-prefs-emulator \
  "${libdir}/cmake/BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDKToolsTargets.cmake"

echo "==> Unpacking every package into ${ROOT}"
rm -rf "${WORK}"
mkdir -p "${ROOT}"
for deb in "${PACKAGES_DIR}"/*.deb; do
  dpkg-deb -x "${deb}" "${ROOT}"
done

echo "==> Checking that the .pc files name the system's folders plainly"
# Installed, the packages' folders are the system's: pkg-config then gives an
# application only the libraries, no -I or -L of a system folder (and no run
# path is needed). Read without a system root, as they would be from /usr.
system_flags="$(PKG_CONFIG_LIBDIR="${ROOT}/${libdir}/pkgconfig" PKG_CONFIG_PATH='' \
  pkg-config --cflags --libs brisvane-user-preferences-sdk qelt-base-core)"
system_flags="$(xargs <<<"${system_flags}")"
[ "${system_flags}" = "-lBrisvaneUserPreferencesSDK -lQeltBase -lQeltBaseCore" ] ||
  fail "pkg-config should give the packages' users only their libraries, gave: ${system_flags}"

echo "==> Running the tools from there"
for tool in brisvane-prefs brisvane-prefs-emulator; do
  shown="$("${ROOT}/usr/bin/${tool}" --version)"
  [ "${shown}" = "${tool} ${VERSION}" ] || fail "${tool} --version printed '${shown}'"
done

echo "==> Building against it with find_package and pkg-config"
cmake -DPREFIX="${ROOT}/usr" -DPKG_CONFIG_DIR="${ROOT}/${libdir}/pkgconfig" \
  -DWORK_DIR="${WORK}" -DSOURCE_DIR="${PROJECT_ROOT}" -DGENERATOR=Ninja \
  -DCXX_COMPILER="$(command -v g++)" -DEXPECTED_VERSION="${VERSION}" -DPKG_CONFIG="$(command -v pkg-config)" \
  -DPKG_CONFIG_SYSROOT="${ROOT}" \
  -P "${PROJECT_ROOT}/Tests/Install/CheckInstalledPrefix.cmake"
echo "the Debian packages install, build and run applications"
