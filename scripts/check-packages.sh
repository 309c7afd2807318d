#!/usr/bin/env bash
# The Debian packages as a user gets them: makes them (scripts/package.sh),
# unpacks every .deb into one fresh folder with dpkg-deb -x (nothing there is
# fixed by hand), checks each package's fields, control files and contents, the
# man pages, builds the example and the other installed-package programs
# against that folder through find_package and through pkg-config, and runs
# them and the tools from it. Then it installs the packages on this machine
# with apt (root or sudo), checks what dpkg made of them (the linker cache, the
# dependency a program built against them gets) and removes them again, which
# must leave nothing behind; so none of them may be installed beforehand.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

PACKAGES_DIR="${PROJECT_ROOT}/build/package/packages"
WORK="${PROJECT_ROOT}/build/package/check"
ROOT="${WORK}/root"
VERSION="$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' "${PROJECT_ROOT}/CMakeLists.txt")"
MULTIARCH="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
# The runtime package is named after the libraries' SONAME version, the major
# version, so that two major versions can be installed side by side.
MAJOR="${VERSION%%.*}"
RUNTIME="libbrisvane-user-preferences-sdk${MAJOR}"
DEV=libbrisvane-user-preferences-sdk-dev
TOOLS=brisvane-prefs-tools
DOC=libbrisvane-user-preferences-sdk-doc
PACKAGES=("${RUNTIME}" "${DEV}" "${TOOLS}" "${DOC}")
LIBRARIES=(libBrisvaneUserPreferencesSDK libQeltBase libQeltBaseCore)

fail() {
  echo "error: $*" >&2
  exit 1
}
[ -n "${VERSION}" ] || fail "no project version found in CMakeLists.txt"

# The state dpkg has a package in (ii, rc, ...), empty when it knows none.
package_state() {
  dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' ' || true
}

# Installing and removing the packages starts from a machine without them, and
# leaves it so.
for package in "${PACKAGES[@]}"; do
  state="$(package_state "${package}")"
  if [ -n "${state}" ] && [ "${state}" != un ]; then
    fail "${package} is on this machine (dpkg state ${state}); remove it first: dpkg -P ${package}"
  fi
done
as_root true || fail "installing the packages to check them needs root or sudo"

"${PROJECT_ROOT}/scripts/package.sh"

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
for package in "${PACKAGES[@]}"; do
  expect_files "${package}" "usr/share/doc/${package}/copyright" \
    "usr/share/doc/${package}/changelog.Debian.gz" "usr/share/doc/${package}/changelog.gz"
done
[ "$(dpkg-deb -f "$(deb_of "${DOC}")" Architecture)" = all ] || fail "${DOC} should be Architecture: all"
expect_depends "${RUNTIME}" 'libcurl4( .*)?' 'libc6( .*)?' 'libstdc\+\+6( .*)?'
expect_depends "${DEV}" "${RUNTIME} \(= ${VERSION}\)" 'libboost1\.81-dev'
expect_depends "${TOOLS}" "${RUNTIME} \(= ${VERSION}\)" 'libboost-json1\.81\.0( .*)?'
expect_files "${RUNTIME}" \
  "${libdir}/libBrisvaneUserPreferencesSDK.so.${VERSION}" "${libdir}/libBrisvaneUserPreferencesSDK.so.${MAJOR}" \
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
  usr/include/BrisvaneUserPreferencesSDK/testing/FaultInjectingHttpClient.h \
  "${libdir}/pkgconfig/brisvane-user-preferences-sdk.pc" \
  "${libdir}/pkgconfig/qelt-base.pc" "${libdir}/pkgconfig/qelt-base-core.pc"
expect_no_files "${DEV}" '\.so\.'
expect_files "${TOOLS}" usr/bin/brisvane-prefs usr/bin/brisvane-prefs-emulator \
  "${libdir}/cmake/BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDKToolsTargets.cmake" \
  usr/share/man/man1/brisvane-prefs.1.gz usr/share/man/man1/brisvane-prefs-emulator.1.gz
expect_files "${DOC}" "usr/share/doc/${DOC}/html/index.html"
expect_no_files "${DOC}" '^\./usr/(bin|lib|include)/'

echo "==> Checking the maintainer scripts and the ldconfig trigger"
# The linker cache is dpkg's ldconfig trigger's job: a maintainer script
# calling ldconfig is redundant, and any postrm keeps a removed package in
# dpkg's config-files state.
for package in "${PACKAGES[@]}"; do
  for script in preinst postinst prerm postrm; do
    if dpkg-deb -I "$(deb_of "${package}")" "${script}" 2>/dev/null | grep -q ldconfig; then
      fail "${package}'s ${script} calls ldconfig; the trigger should do it"
    fi
  done
done
for script in postinst postrm; do
  if dpkg-deb -I "$(deb_of "${RUNTIME}")" "${script}" >/dev/null 2>&1; then
    fail "${RUNTIME} should have no ${script}"
  fi
done
dpkg-deb -I "$(deb_of "${RUNTIME}")" triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig' ||
  fail "${RUNTIME} should have a triggers file with 'activate-noawait ldconfig'"

echo "==> Unpacking every package into ${ROOT}"
rm -rf "${WORK}"
mkdir -p "${ROOT}"
for deb in "${PACKAGES_DIR}"/*.deb; do
  dpkg-deb -x "${deb}" "${ROOT}"
done

echo "==> Checking the runtime package's shlibs against its libraries' SONAMEs"
# Each line: library name, SONAME version, and the runtime package of at least
# this version, for dpkg-shlibdeps to give the programs built against it.
shlibs="$(dpkg-deb -I "$(deb_of "${RUNTIME}")" shlibs 2>/dev/null)" || fail "${RUNTIME} should have a shlibs file"
for library in "${LIBRARIES[@]}"; do
  soname="$(objdump -p "${ROOT}/${libdir}/${library}.so.${VERSION}" | awk '$1 == "SONAME" {print $2}')"
  [ "${soname}" = "${library}.so.${VERSION%%.*}" ] || fail "${library}'s SONAME is '${soname}', not of the major version"
  grep -qx "${library} ${VERSION%%.*} ${RUNTIME} (>= ${VERSION})" <<<"${shlibs}" ||
    fail "${RUNTIME}'s shlibs should have '${library} ${VERSION%%.*} ${RUNTIME} (>= ${VERSION})', has: ${shlibs}"
done
[ "$(wc -l <<<"${shlibs}")" -eq "${#LIBRARIES[@]}" ] || fail "${RUNTIME}'s shlibs has other lines: ${shlibs}"
for package in "${DEV}" "${TOOLS}" "${DOC}"; do
  if dpkg-deb -I "$(deb_of "${package}")" shlibs >/dev/null 2>&1; then
    fail "${package} holds no shared library and should have no shlibs"
  fi
done

# expect_reproducible_gzip FILE...: made with gzip -n, so no file name and no
# time in the header: the same contents give the same bytes.
expect_reproducible_gzip() {
  local file header
  for file in "$@"; do
    header="$(od -An -tx1 -N8 "${file}" | xargs)"
    [ "${header}" = "1f 8b 08 00 00 00 00 00" ] || fail "${file} has a name or a time in its gzip header (${header})"
  done
}

echo "==> Checking the copyright files and the changelogs"
for package in "${PACKAGES[@]}"; do
  doc="${ROOT}/usr/share/doc/${package}"
  for field in 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    'Upstream-Contact: .+ <.+@.+>' 'Files: \*' 'Copyright: .+' 'License: .+'; do
    grep -Eqx "${field}" "${doc}/copyright" || fail "${package}'s copyright has no line '${field}'"
  done
  # Parsing checks the format; the newest entry must be this version.
  [ "$(dpkg-parsechangelog -l "${doc}/changelog.Debian.gz" -S Version)" = "${VERSION}" ] ||
    fail "${package}'s changelog.Debian.gz is not of version ${VERSION}"
  expect_reproducible_gzip "${doc}/changelog.Debian.gz" "${doc}/changelog.gz"
done

echo "==> Reading the man pages"
for tool in brisvane-prefs brisvane-prefs-emulator; do
  page="${ROOT}/usr/share/man/man1/${tool}.1.gz"
  expect_reproducible_gzip "${page}"
  # groff comes with man; a system with neither cannot show a man page anyway.
  if has_command groff; then
    rendered="$(zcat "${page}" | groff -man -Tascii -P-cbou -ww 2>"${WORK}/groff.log")"
    [ ! -s "${WORK}/groff.log" ] || fail "groff warns about ${tool}'s man page: $(cat "${WORK}/groff.log")"
    grep -Eq "^ +${tool} +- [a-z]" <<<"${rendered}" || fail "${tool}'s man page has no NAME line"
    grep -q -- '--version' <<<"${rendered}" || fail "${tool}'s man page shows no options"
    grep -q "${tool} ${VERSION}" <<<"${rendered}" || fail "${tool}'s man page is not of version ${VERSION}"
    for section in SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' ENVIRONMENT FILES EXAMPLES 'SEE ALSO'; do
      grep -qx "${section}" <<<"${rendered}" || fail "${tool}'s man page has no ${section} section"
    done
  else
    echo "    (no groff here: man pages not rendered)"
  fi
  if has_command man; then
    [ "$(MANPATH="${ROOT}/usr/share/man" man -w "${tool}")" = "${page}" ] ||
      fail "man does not find ${tool}'s page in ${ROOT}/usr/share/man"
  fi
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

echo "==> Installing the packages with apt"
# Whatever a failed check leaves installed is purged on the way out.
purge_installed() {
  local package installed=()
  for package in "${PACKAGES[@]}"; do
    case "$(package_state "${package}")" in "" | un) ;; *) installed+=("${package}") ;; esac
  done
  if [ "${#installed[@]}" -ne 0 ]; then
    as_root dpkg -P "${installed[@]}" >/dev/null || true
  fi
}
trap purge_installed EXIT
debs=()
for package in "${PACKAGES[@]}"; do
  debs+=("$(deb_of "${package}")")
done
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" \
  >"${WORK}/apt.log" 2>&1 || fail "apt-get could not install the packages: $(cat "${WORK}/apt.log")"
for package in "${PACKAGES[@]}"; do
  [ "$(package_state "${package}")" = ii ] || fail "${package} is not installed (dpkg state $(package_state "${package}"))"
done

echo "==> Checking the installed packages"
# The ldconfig trigger has run: the loader's cache knows the libraries.
for library in "${LIBRARIES[@]}"; do
  /sbin/ldconfig -p | grep -Eq "^\s+${library}\.so\.${VERSION%%.*} " || fail "the linker cache has no ${library} after installing"
done
shown="$(/usr/bin/brisvane-prefs --version)"
[ "${shown}" = "brisvane-prefs ${VERSION}" ] || fail "the installed brisvane-prefs --version printed '${shown}'"
# What dpkg-shlibdeps gives a package of a program linked with the libraries:
# the installed runtime package's shlibs, through the SONAME.
mkdir -p "${WORK}/shlibdeps/debian"
printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' >"${WORK}/shlibdeps/debian/control"
consumer_depends="$(cd "${WORK}/shlibdeps" && dpkg-shlibdeps -O /usr/bin/brisvane-prefs 2>/dev/null)"
consumer_depends="${consumer_depends#shlibs:Depends=}"
echo "    a program linked with the libraries gets: ${consumer_depends}"
tr ',' '\n' <<<"${consumer_depends}" | sed 's/^ *//' | grep -qx "${RUNTIME} (>= ${VERSION})" ||
  fail "dpkg-shlibdeps should give a program built against the libraries ${RUNTIME} (>= ${VERSION})"
if has_command man && [ -f /usr/share/man/man1/brisvane-prefs.1.gz ]; then
  [ "$(man -w brisvane-prefs)" = /usr/share/man/man1/brisvane-prefs.1.gz ] || fail "man -w brisvane-prefs does not find the installed page"
fi

echo "==> Removing the packages with dpkg -r"
# Without maintainer scripts or conffiles, a removed package is gone: no rc
# (config-files) state waiting for a purge.
as_root dpkg -r "${PACKAGES[@]}" >/dev/null
for package in "${PACKAGES[@]}"; do
  state="$(package_state "${package}")"
  [ -z "${state}" ] || [ "${state}" = un ] || fail "${package} is in dpkg state ${state} after dpkg -r, not gone"
done
for library in "${LIBRARIES[@]}"; do
  if /sbin/ldconfig -p | grep -Eq "^\s+${library}\.so\."; then
    fail "the linker cache still has ${library} after removing"
  fi
done

echo "the Debian packages install, build and run applications, and remove cleanly"
