#!/usr/bin/env bash
# The API reference: HTML from the public headers' comments, built by Doxygen
# with every warning an error, into build/<preset>/Docs/html, whose links must
# all resolve (scripts/check-reference.py).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

EXTRA_COMMANDS=(doxygen:doxygen python3:python3)
install_missing_packages
cd "${PROJECT_ROOT}"
echo "==> Configuring (preset ${PRESET})"
cmake --preset "${PRESET}" >/dev/null
echo "==> Building the API reference"
cmake --build --preset "${PRESET}" --target docs
echo "==> Checking the reference's links"
python3 scripts/check-reference.py "${BUILD_DIR}/Docs/html"
echo "==> ${BUILD_DIR}/Docs/html/index.html"
