#!/usr/bin/env bash
# The side-by-side comparison of the SDK with a client written by hand with
# libcurl and Boost.JSON (Benchmarks/SideBySide/README.md): builds the release
# preset, then runs brisvane-side-by-side, which starts its own nginx on a free
# loopback port, with the arguments given:
#
#   scripts/benchmark.sh                     # every row, 12 rounds of 250 ms
#   scripts/benchmark.sh --quick             # smoke run: outcome checks only
#   scripts/benchmark.sh --rows 'get-*' --json results.json
#
# BRISVANE_PRESET picks another preset (default: release).
BRISVANE_PRESET="${BRISVANE_PRESET:-release}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Installing nginx may start Debian's own nginx service on port 80; the
# benchmark never uses it and runs nginx from a configuration of its own.
EXTRA_COMMANDS=(nginx:nginx-light)
install_missing_packages
configure_and_build
echo "==> Side-by-side benchmark (preset ${PRESET})"
# The benchmark talks only to loopback; a proxy from the environment must not
# take that traffic elsewhere.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
exec "${BUILD_DIR}/bin/brisvane-side-by-side" "$@"
