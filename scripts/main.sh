#!/usr/bin/env bash
# The main job: build everything, then run a short session against the local
# preferences service through the command-line tool.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_missing_packages
configure_and_build
echo "==> Demo session"
exec "${PROJECT_ROOT}/scripts/demo-session.sh" "${BUILD_DIR}/bin"
