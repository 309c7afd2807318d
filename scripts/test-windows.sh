#!/usr/bin/env bash
# The Windows build: cross-build every library, tool and test for Windows
# x86-64 with mingw-w64, then run the test suite under Wine.
BRISVANE_PRESET=windows-x64
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The cross compiler (posix threads, for std::thread) and its binutils (the
# DLL export checks read the export tables), Wine to run its programs (the
# commands come from the wine package, which wine64 only recommends; wine64
# is its 64-bit loader), GoogleTest's sources to build for Windows, and
# openssl to play the TLS server that the Windows HTTPS checks talk to.
EXTRA_COMMANDS=(
  x86_64-w64-mingw32-gcc-posix:gcc-mingw-w64-x86-64-posix
  x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix
  x86_64-w64-mingw32-windres:binutils-mingw-w64-x86-64
  x86_64-w64-mingw32-objdump:binutils-mingw-w64-x86-64
  x86_64-w64-mingw32-c++filt:binutils-mingw-w64-x86-64
  wine:wine
  wineserver:wine
  wineboot:wine
  winepath:wine
  openssl:openssl
)
EXTRA_PACKAGES=(wine64 googletest libz-mingw-w64-dev)
install_missing_packages

# One Wine prefix for the build, made on first use. Wine's .NET and HTML
# engines are not needed and would otherwise be offered for download.
export WINEPREFIX="${BUILD_DIR}/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# The server runs in the prefix's folder, so that comes first.
mkdir -p "${WINEPREFIX}"
# A wine server that stays up makes each test process start in a fraction of
# a second instead of seconds; it is stopped when the script ends, and the
# script ends only once it is gone, so that a run right after does not meet
# a server on its way out. One that is already running for this prefix
# (status 2) serves as well.
wineserver --persistent || [ $? -eq 2 ]
trap 'wineserver --kill >/dev/null 2>&1; wineserver --wait >/dev/null 2>&1 || true' EXIT
# Makes the prefix on first use and starts its services now, every run: a
# service that a test's Wine process started would inherit the test's output
# pipe, and CTest would wait for that pipe to close as long as the service
# lives.
echo "==> Starting the Wine prefix"
wineboot --init

configure_and_build
echo "==> Testing under Wine"
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
cd "${PROJECT_ROOT}"
# Now and then Wine fails to start a test's process: it exits within
# milliseconds, before the program's first line of output, where a start alone
# takes a fifth of a second. A failed test is therefore run once more; one that
# fails twice fails the suite, and the log shows both runs of a retried test.
ctest --preset "${PRESET}" --parallel "$(nproc)" --repeat until-pass:2
