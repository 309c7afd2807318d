#!/usr/bin/env bash
# Shared steps of the project's scripts: install what is missing, configure and
# build with a CMake preset. Sourced, not run.

set -euo pipefail

PROJECT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PRESET="${BRISVANE_PRESET:-default}"
BUILD_DIR="${PROJECT_ROOT}/build/${PRESET}"

# Debian 12 packages the build, the tests and the tools need.
REQUIRED_PACKAGES=(
  ca-certificates
  cmake
  ninja-build
  g++
  libboost1.81-dev
  libboost-json1.81-dev
  libboost-url1.81-dev
  libcurl4-openssl-dev
  libssl-dev
  libcli11-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  pkg-config
  dpkg-dev
)
# What one script needs beyond these (the side-by-side benchmark's nginx, say);
# set it after sourcing this file, before install_missing_packages.
EXTRA_PACKAGES=()

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "error: installing packages needs root or sudo: $*" >&2
    return 1
  fi
}

install_missing_packages() {
  local missing=()
  local package
  for package in "${REQUIRED_PACKAGES[@]}" "${EXTRA_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "${package}" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("${package}")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  echo "==> Installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_and_build() {
  # Presets are found in the current directory.
  cd "${PROJECT_ROOT}"
  echo "==> Configuring (preset ${PRESET})"
  cmake --preset "${PRESET}" >/dev/null
  echo "==> Building"
  cmake --build --preset "${PRESET}" --parallel "$(nproc)"
}
