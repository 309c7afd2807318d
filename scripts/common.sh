#!/usr/bin/env bash
# Shared steps of the project's scripts: install what is missing, configure and
# build with a CMake preset. Sourced, not run.

set -euo pipefail

PROJECT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PRESET="${BRISVANE_PRESET:-default}"
BUILD_DIR="${PROJECT_ROOT}/build/${PRESET}"

# What the build, the tests and the tools need from Debian 12. A command the
# scripts or the build run by name is looked for as that command
# ("command:package"), so that one installed some other way counts; libraries,
# headers and data, which have no command, are looked for as packages.
REQUIRED_COMMANDS=(
  cmake:cmake
  ctest:cmake
  cpack:cmake
  ninja:ninja-build
  g++:g++
  pkg-config:pkg-config
  dpkg-architecture:dpkg-dev
  dpkg-shlibdeps:dpkg-dev
)
REQUIRED_PACKAGES=(
  ca-certificates
  libboost1.81-dev
  libboost-json1.81-dev
  libboost-url1.81-dev
  libcurl4-openssl-dev
  libssl-dev
  zlib1g-dev
  libcli11-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
)
# What one script needs beyond these (the side-by-side benchmark's nginx, say);
# set them after sourcing this file, before install_missing_packages.
EXTRA_COMMANDS=()
EXTRA_PACKAGES=()

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    return 1
  fi
}

# Programs in /usr/sbin (nginx) are not on every user's PATH, but the
# programs that start them look there too.
has_command() {
  PATH="${PATH}:/usr/sbin:/sbin" command -v "$1" >/dev/null 2>&1
}

# The "command:package" entries whose command is not found, one a line.
absent_commands() {
  local entry
  for entry in "${REQUIRED_COMMANDS[@]}" "${EXTRA_COMMANDS[@]}"; do
    has_command "${entry%%:*}" || echo "${entry}"
  done
}

has_package() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# Installs what is missing, as root or through sudo; needs neither when
# nothing is. Afterwards every command named must be found, so that a package
# that does not bring the command a script calls fails here, by name.
install_missing_packages() {
  local missing=() absent=() package
  mapfile -t absent < <(absent_commands)
  missing+=("${absent[@]#*:}")
  for package in "${REQUIRED_PACKAGES[@]}" "${EXTRA_PACKAGES[@]}"; do
    has_package "${package}" || missing+=("${package}")
  done
  if [ "${#missing[@]}" -ne 0 ]; then
    # One package may bring several of the commands.
    mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
    if ! as_root true; then
      echo "error: these Debian packages are missing and installing them needs root or sudo:" >&2
      echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
      return 1
    fi
    echo "==> Installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  mapfile -t absent < <(absent_commands)
  if [ "${#absent[@]}" -ne 0 ]; then
    echo "error: still not found after installing (command:package): ${absent[*]}" >&2
    return 1
  fi
}

configure_and_build() {
  # Presets are found in the current directory.
  cd "${PROJECT_ROOT}"
  echo "==> Configuring (preset ${PRESET})"
  cmake --preset "${PRESET}" >/dev/null
  echo "==> Building"
  cmake --build --preset "${PRESET}" --parallel "$(nproc)"
}
