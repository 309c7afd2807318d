#!/usr/bin/env bash
# The fuzz targets in Fuzz/ (Docs/Development.md, "Sanitizers and fuzzing"):
# builds them with the fuzz preset (clang, libFuzzer, ASan and UBSan), then
# runs every target at once for a fixed time, each on a copy of its seed
# corpus with its dictionary, so that the committed corpus never grows:
#
#   scripts/fuzz.sh          # 60 seconds per target
#   scripts/fuzz.sh 600      # longer
#
# Fails when a target crashes, breaks one of its checks, leaks, hangs for
# more than 10 s on one input or grows past 2 GiB; the input that did it is
# kept in build/fuzz/findings/.
BRISVANE_PRESET=fuzz
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SECONDS_PER_TARGET="${1:-60}"
if ! [[ "${SECONDS_PER_TARGET}" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS per target]" >&2
  exit 64
fi
TARGETS=(sdk-responses json emulator-router emulator-files emulator-http-server gzip-bodies)
# Beyond the common ones: the HTTP server's target sends each input over a
# connection, and nothing there may take 64 MB at once.
declare -A TARGET_FLAGS=([emulator-http-server]="-malloc_limit_mb=64")

# clang-14 only recommends its runtimes, which hold libFuzzer and the
# sanitizers; an install without recommends must name them.
EXTRA_COMMANDS=(clang++:clang)
EXTRA_PACKAGES=(libclang-rt-14-dev)
install_missing_packages
configure_and_build

work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
findings="${BUILD_DIR}/findings"
mkdir -p "${findings}"

echo "==> Fuzzing ${TARGETS[*]} for ${SECONDS_PER_TARGET} s each"
declare -A pids
for target in "${TARGETS[@]}"; do
  mkdir -p "${work}/${target}"
  cp -R "${PROJECT_ROOT}/Fuzz/corpus/${target}" "${work}/${target}/corpus"
  (
    cd "${work}/${target}"
    exec env UBSAN_OPTIONS=print_stacktrace=1 "${BUILD_DIR}/bin/fuzz-${target}" \
      -max_total_time="${SECONDS_PER_TARGET}" -timeout=10 -rss_limit_mb=2048 -detect_leaks=1 \
      -dict="${PROJECT_ROOT}/Fuzz/${target}.dict" -artifact_prefix="${findings}/${target}-" \
      -print_final_stats=1 ${TARGET_FLAGS[${target}]:-} corpus
  ) >"${work}/${target}.log" 2>&1 &
  pids[${target}]=$!
done

failed=()
for target in "${TARGETS[@]}"; do
  if wait "${pids[${target}]}"; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "${work}/${target}.log")"
    echo "${target}: ${runs:-?} inputs, no finding"
  else
    failed+=("${target}")
    echo "${target}: FAILED"
    cat "${work}/${target}.log"
  fi
done
echo "$(( ${#TARGETS[@]} - ${#failed[@]} )) passed, ${#failed[@]} failed"
if [ "${#failed[@]}" -ne 0 ]; then
  echo "the inputs are in ${findings}/; run one with ${BUILD_DIR}/bin/fuzz-<target> <file>" >&2
  exit 1
fi
