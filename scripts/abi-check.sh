#!/usr/bin/env bash
# The binary interface of the three shared libraries against the baselines in
# abi/: builds the libraries (preset default, optimised with debug info),
# writes each one's ABI with libabigail's abidw, as far as its public headers
# declare it, and compares it with the baseline with abidiff.
#
#   scripts/abi-check.sh            fails on any change but additions while the
#                                   SONAME is the baseline's; additions are
#                                   listed, for information
#   scripts/abi-check.sh --update   writes the baselines anew (at a release,
#                                   and with every new major version)
#
# A changed SONAME (a new major version) fails too until the baselines are
# written anew, so that the next release is checked against the new major.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

EXTRA_COMMANDS=(abidw:abigail-tools abidiff:abigail-tools)
update=0
case "${1:-}" in
  "") ;;
  --update) update=1 ;;
  *)
    echo "usage: scripts/abi-check.sh [--update]" >&2
    exit 64
    ;;
esac
install_missing_packages
cd "${PROJECT_ROOT}"

BASELINES="${PROJECT_ROOT}/abi"
# What is not the libraries' interface though they export it (the standard
# library's templates), with the reason.
SUPPRESSIONS="${BASELINES}/suppressions.abignore"
CURRENT="${BUILD_DIR}/abi"
GENERATED="${BUILD_DIR}/generated/include"
MAJOR="$(sed -n 's/^  VERSION \([0-9]*\)\..*$/\1/p' CMakeLists.txt)"
[ -n "${MAJOR}" ] || { echo "error: no project version found in CMakeLists.txt" >&2; exit 1; }

# Each library with the folders of its public headers: only the types these
# declare are its interface; what lives behind them (the settings behind the
# option classes, the transports) may change freely.
LIBRARIES=(
  "libQeltBaseCore:Host/QeltBaseCore/include"
  "libQeltBase:Host/QeltBase/include ${GENERATED}"
  "libBrisvaneUserPreferencesSDK:Server/BrisvaneUserPreferencesSDK ${GENERATED}"
)

echo "==> Configuring (preset ${PRESET}) and building the libraries"
cmake --preset "${PRESET}" >/dev/null
cmake --build --preset "${PRESET}" --parallel "$(nproc)" --target QeltBaseCore QeltBase BrisvaneUserPreferencesSDK

# The SONAME an abidw file records.
soname_of() {
  sed -n "1s/.* soname='\([^']*\)'.*/\1/p" "$1"
}

mkdir -p "${CURRENT}"
status=0
for entry in "${LIBRARIES[@]}"; do
  library="${entry%%:*}"
  headers=()
  for dir in ${entry#*:}; do
    headers+=(--headers-dir "${dir}")
  done
  binary="${BUILD_DIR}/lib/${library}.so.${MAJOR}"
  [ -f "${binary}" ] || { echo "error: ${binary} was not built; is the build shared?" >&2; exit 1; }
  # No paths or source lines: the files stay the same wherever the tree is.
  abidw "${headers[@]}" --drop-private-types --no-show-locs --no-comp-dir-path --no-corpus-path \
    --out-file "${CURRENT}/${library}.abi" "${binary}"
  sed -i "s|path='${PROJECT_ROOT}/|path='|" "${CURRENT}/${library}.abi"

  if [ "${update}" = 1 ]; then
    mkdir -p "${BASELINES}"
    cp "${CURRENT}/${library}.abi" "${BASELINES}/${library}.abi"
    echo "    ${library}: baseline written ($(soname_of "${BASELINES}/${library}.abi"))"
    continue
  fi

  baseline="${BASELINES}/${library}.abi"
  if [ ! -f "${baseline}" ]; then
    echo "error: no baseline ${baseline#"${PROJECT_ROOT}"/}: write one with scripts/abi-check.sh --update" >&2
    status=1
    continue
  fi
  was="$(soname_of "${baseline}")"
  now="$(soname_of "${CURRENT}/${library}.abi")"
  if [ "${was}" != "${now}" ]; then
    echo "error: ${library}'s SONAME is ${now}, its baseline's ${was}: a new major version is checked against" \
      "baselines of its own; write them with scripts/abi-check.sh --update" >&2
    status=1
    continue
  fi
  # Additions are left out of the verdict: they keep every program built
  # against the baseline working. Anything else abidiff reports (a symbol
  # gone, a type's size or layout changed, a parameter changed) may break
  # one, and is refused while the SONAME says it serves those programs.
  if report="$(abidiff --no-added-syms --suppressions "${SUPPRESSIONS}" "${baseline}" "${CURRENT}/${library}.abi")"; then
    verdict=0
  else
    verdict=$?
  fi
  if [ "${verdict}" -ne 0 ]; then
    echo "error: ${library} changed its binary interface, which ${now} promises to keep:" >&2
    echo "${report}" >&2
    echo "Keep the interface (add a setting behind an options class instead of a member), or make a new" \
      "major version and write new baselines (CONTRIBUTING.md)." >&2
    status=1
    continue
  fi
  if ! additions="$(abidiff --suppressions "${SUPPRESSIONS}" "${baseline}" "${CURRENT}/${library}.abi")"; then
    echo "    ${library}: compatible with its baseline; added since:"
    sed -n '/^[0-9]* Added/,$p' <<<"${additions}" | sed 's/^/      /'
  else
    echo "    ${library}: the same as its baseline"
  fi
done

if [ "${status}" -ne 0 ]; then
  exit 1
fi
if [ "${update}" = 0 ]; then
  echo "==> the binary interfaces keep their baselines' promise"
fi
