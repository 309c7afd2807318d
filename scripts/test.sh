#!/usr/bin/env bash
# The whole test suite: build everything, then run every test with CTest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_missing_packages
configure_and_build
echo "==> Testing"
# Every test talks to servers on loopback; a proxy from the environment must not
# take that traffic elsewhere.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
cd "${PROJECT_ROOT}"
exec ctest --preset "${PRESET}" --parallel "$(nproc)"
