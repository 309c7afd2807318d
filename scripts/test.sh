#!/usr/bin/env bash
# The whole test suite: build everything, then run every test with CTest.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The Prometheus metrics example's library, and nginx for the HTTP/2 tests,
# which the checks below must find.
EXTRA_COMMANDS=(nginx:nginx-light)
EXTRA_PACKAGES=(prometheus-cpp-dev)
install_missing_packages
configure_and_build
echo "==> Testing"
# Every test talks to servers on loopback; a proxy from the environment must not
# take that traffic elsewhere.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
cd "${PROJECT_ROOT}"
# The Prometheus example is built only where prometheus-cpp is found; here it
# is installed, so a missing test means the example went unbuilt. Listed into
# a variable first: grep -q ending the pipe early would fail ctest.
listed="$(ctest --preset "${PRESET}" -R '^prometheus-metrics-example$' -N 2>&1 || true)"
if ! grep -q 'Test *#' <<<"${listed}"; then
  echo "error: the Prometheus metrics example test was not registered; the configure step says why:" >&2
  cmake --preset "${PRESET}" 2>&1 | grep -i 'prometheus' >&2 || true
  exit 1
fi
# The HTTP/2 tests are built only where nginx is found; here it is installed.
listed="$(ctest --preset "${PRESET}" -R '^Http2Test\.' -N 2>&1 || true)"
if ! grep -q 'Test *#' <<<"${listed}"; then
  echo "error: the HTTP/2 tests were not registered; the configure step says why:" >&2
  cmake --preset "${PRESET}" 2>&1 | grep -i 'nginx' >&2 || true
  exit 1
fi
exec ctest --preset "${PRESET}" --parallel "$(nproc)"
