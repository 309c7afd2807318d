#!/usr/bin/env bash
# The whole test suite: build everything, then run every test with CTest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_missing_packages
configure_and_build
echo "==> Testing"
cd "${PROJECT_ROOT}"
exec ctest --preset "${PRESET}" --parallel "$(nproc)"
