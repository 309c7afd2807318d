#!/usr/bin/env bash
# The emulator's inspector page in a real browser: installs headless Chromium,
# its WebDriver and Selenium, builds, then runs the tests labelled "browser".
# It fails when no such test was registered (say, a package missing), so that
# CI cannot pass by skipping it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The font draws the page's text in the screenshot a run may be asked for
# (BRISVANE_INSPECTOR_SCREENSHOT=FILE).
EXTRA_COMMANDS=(chromium:chromium chromedriver:chromium-driver)
EXTRA_PACKAGES=(python3-selenium fonts-dejavu-core)
install_missing_packages
configure_and_build

# Every test talks to servers on loopback; a proxy from the environment must not
# take that traffic elsewhere.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY
cd "${PROJECT_ROOT}"
# Listed into a variable first: grep -q ending the pipe early would fail ctest.
listed="$(ctest --preset "${PRESET}" -L browser -N 2>&1 || true)"
if ! grep -q 'Test *#' <<<"${listed}"; then
  echo "error: no browser test registered; the configure step says why:" >&2
  cmake --preset "${PRESET}" 2>&1 | grep -i 'browser test' >&2 || true
  exit 1
fi
echo "==> Testing in the browser"
exec ctest --preset "${PRESET}" -L browser --output-on-failure
