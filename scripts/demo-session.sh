#!/usr/bin/env bash
# A short session against the local preferences service through the
# command-line tool: starts brisvane-prefs-emulator on a free loopback port,
# writes, reads, lists and clears a preference with brisvane-prefs, checks each
# outcome and stops the service again.
#
#   scripts/demo-session.sh BIN_DIR
#
# BIN_DIR holds brisvane-prefs-emulator and brisvane-prefs. Exits non-zero when
# any step gives an unexpected result.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 BIN_DIR" >&2
  exit 64
fi

BIN_DIR="$(cd "$1" && pwd)"
PROJECT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
EMULATOR="${BIN_DIR}/brisvane-prefs-emulator"
PREFS="${BIN_DIR}/brisvane-prefs"
SETTINGS="${PROJECT_ROOT}/Tools/PreferencesEmulator/examples/demo-settings.json"

for file in "${EMULATOR}" "${PREFS}"; do
  if [ ! -x "${file}" ]; then
    echo "error: ${file} is missing; build the project first" >&2
    exit 1
  fi
done
if [ ! -f "${SETTINGS}" ]; then
  echo "error: ${SETTINGS} is missing" >&2
  exit 1
fi

WORK_DIR="$(mktemp -d "${TMPDIR:-/tmp}/brisvane-demo.XXXXXX")"
EMULATOR_PID=""

cleanup() {
  if [ -n "${EMULATOR_PID}" ] && kill -0 "${EMULATOR_PID}" 2>/dev/null; then
    kill -TERM "${EMULATOR_PID}" 2>/dev/null || true
    wait "${EMULATOR_PID}" 2>/dev/null || true
  fi
  rm -rf "${WORK_DIR}"
}
trap cleanup EXIT

# The session is the tool's alone: no setting of the caller's shell leaks in.
unset BRISVANE_PREFS_URL BRISVANE_PREFS_SCOPE BRISVANE_PREFS_USER BRISVANE_PREFS_TOKEN BRISVANE_EMULATOR_TOKEN

echo "Starting the preferences service with ${SETTINGS#"${PROJECT_ROOT}/"}"
"${EMULATOR}" --host 127.0.0.1 --port 0 --settings "${SETTINGS}" --log-level error \
  >"${WORK_DIR}/emulator.out" 2>"${WORK_DIR}/emulator.err" &
EMULATOR_PID=$!

# The service prints one line once it listens: "Listening on http://HOST:PORT".
URL=""
for _ in $(seq 1 150); do
  if [ -s "${WORK_DIR}/emulator.out" ] && [ "$(wc -l <"${WORK_DIR}/emulator.out")" -ge 1 ]; then
    URL="$(sed -n 's/^Listening on \(http:\/\/[^[:space:]]*\)$/\1/p' "${WORK_DIR}/emulator.out" | head -n 1)"
    break
  fi
  if ! kill -0 "${EMULATOR_PID}" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if [ -z "${URL}" ]; then
  echo "error: the preferences service did not start" >&2
  cat "${WORK_DIR}/emulator.out" "${WORK_DIR}/emulator.err" >&2 || true
  exit 1
fi
echo "The service listens on ${URL}"
echo

COMMON_ARGS=(--url "${URL}" --scope demo --user alice)
STEPS=0
FAILED=0

# step DESCRIPTION EXPECTED_STATUS CHECK -- ARGS...
#   Runs brisvane-prefs with the common options and ARGS, shows what it printed
#   and checks its exit status and its stdout with the function CHECK.
step() {
  local description="$1" expected_status="$2" check="$3"
  shift 4
  STEPS=$((STEPS + 1))
  echo "Step ${STEPS}: ${description}"
  echo "  \$ brisvane-prefs $*"

  local status=0
  "${PREFS}" "${COMMON_ARGS[@]}" "$@" >"${WORK_DIR}/out" 2>"${WORK_DIR}/err" || status=$?
  sed 's/^/    /' "${WORK_DIR}/out"
  sed 's/^/    (stderr) /' "${WORK_DIR}/err"

  if [ "${status}" -eq "${expected_status}" ] && "${check}" "${WORK_DIR}/out"; then
    echo "  exit ${status}: as expected"
  else
    echo "  exit ${status}: UNEXPECTED (expected exit ${expected_status} and ${check//_/ })"
    FAILED=$((FAILED + 1))
  fi
  echo
}

prints_nothing() { [ ! -s "$1" ]; }
prints_dark() { [ "$(cat "$1")" = "dark" ]; }
# The stored value and at least one declared default, as "name = value" lines.
lists_value_and_defaults() {
  grep -qx 'theme = dark' "$1" && [ "$(grep -c ' = ' "$1")" -ge 2 ]
}

step "store theme=dark" 0 prints_nothing -- set theme dark
step "read theme back" 0 prints_dark -- get theme
step "list every setting: the stored value over the declared defaults" 0 lists_value_and_defaults -- list
step "clear theme" 0 prints_nothing -- clear theme
# RequestFailed (4): the service answers 404 for a preference that is not stored.
step "read the cleared theme: no longer stored" 4 prints_nothing -- get theme

kill -TERM "${EMULATOR_PID}"
emulator_status=0
wait "${EMULATOR_PID}" || emulator_status=$?
EMULATOR_PID=""
if [ "${FAILED}" -ne 0 ]; then
  echo "Demo session: ${FAILED} of ${STEPS} steps gave an unexpected result"
  exit 1
fi
if [ "${emulator_status}" -ne 0 ]; then
  echo "Demo session: the preferences service stopped with status ${emulator_status}"
  exit 1
fi
echo "Demo session: all ${STEPS} steps gave the expected result"
