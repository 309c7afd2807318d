#!/usr/bin/env bash
# HTTPS through the Windows transport under Wine, against a TLS server on the
# Linux side (openssl s_server) with a CA made for this run. The server echoes
# what it receives, so its output shows whether any request bytes arrived.
#
# Usage: check-tls-under-wine.sh WINE PROBE_EXE WORK_DIR
#
# Checked here: a server whose CA the system does not know is refused, and so
# is one that the configured CA bundle does not vouch for, both before any
# request bytes (and the token among them) reach it. Where the bundle does
# vouch for the server, the request may go out; a WinHTTP that cannot show the
# refused server's certificate (Wine's) must fail the request instead.
set -euo pipefail
wine="$1"
probe="$2"
work="$3"

rm -rf "${work}"
mkdir -p "${work}"
cd "${work}"

make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$1.key" -out "$1.pem" -subj "/CN=$1" 2>/dev/null
}
make_ca server-ca
make_ca other-ca
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > server.ext
openssl x509 -req -in server.csr -CA server-ca.pem -CAkey server-ca.key -CAcreateserial \
  -days 2 -extfile server.ext -out server.pem 2>/dev/null

failures=0
# run_case NAME EXPECT BUNDLE: EXPECT is "refused" (a TLS failure and nothing
# received) or "vouched" (refused the same way, or the request received).
run_case() {
  local name="$1" expect="$2" bundle="$3"
  local log="${name}.server.log"
  # s_server stops at the end of its input, so its input is a pipe held open
  # until the case is over.
  mkfifo "${name}.input"
  openssl s_server -accept 127.0.0.1:0 -cert server.pem -key server.key -naccept 4 \
    <"${name}.input" >"${log}" 2>&1 &
  local server=$!
  local input
  exec {input}>"${name}.input"
  local port=""
  for _ in $(seq 100); do
    port="$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "${log}")"
    [ -n "${port}" ] && break
    sleep 0.05
  done
  if [ -z "${port}" ]; then
    echo "FAIL ${name}: the TLS server did not start"; cat "${log}"
    exec {input}>&-
    kill "${server}" 2>/dev/null || true
    failures=$((failures + 1)); return
  fi
  local args=("https://localhost:${port}/probe")
  [ -n "${bundle}" ] && args+=("$(winepath -w "${bundle}")")
  local answer
  answer="$("${wine}" "${probe}" "${args[@]}" 2>&1 | tr -d '\r')"
  exec {input}>&-
  kill "${server}" 2>/dev/null || true
  wait "${server}" 2>/dev/null || true

  local received=no
  grep -q 'GET /probe' "${log}" && received=yes
  local refused=no
  grep -q '^status=0' <<<"${answer}" && grep -q 'TLS failure' <<<"${answer}" && refused=yes
  if grep -q 'probe-secret-token' <<<"${answer}"; then
    echo "FAIL ${name}: the failure message shows the token"; failures=$((failures + 1)); return
  fi
  case "${expect}:${refused}:${received}" in
    refused:yes:no | vouched:yes:no | vouched:no:yes)
      echo "ok   ${name}: $(head -2 <<<"${answer}" | tail -1)" ;;
    *)
      echo "FAIL ${name}: refused=${refused} received=${received}"
      echo "  client: ${answer}"
      echo "  server: $(tr '\n' ' ' <"${log}")"
      failures=$((failures + 1)) ;;
  esac
}

run_case unknown-ca refused ""
run_case bundle-without-the-servers-ca refused "${work}/other-ca.pem"
run_case bundle-with-the-servers-ca vouched "${work}/server-ca.pem"

[ "${failures}" -eq 0 ]
