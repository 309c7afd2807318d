#!/usr/bin/env bash
# Formatting and static analysis, every finding an error: the docs' FetchContent
# pins (full hashes of commits this repository has), every markdown file
# rendered as CommonMark (scripts/check-markdown.py), clang-format over
# every C/C++ file git tracks, then clang-tidy (the root .clang-tidy) over
# every translation unit of ours, from compile databases configured here and
# never built: build/lint for the native build (clang++, with the fuzz targets,
# so that they are read too) and build/lint-windows for the sources that only
# the Windows cross build compiles (skipped with BRISVANE_LINT_WINDOWS=0).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Debian 12's clang-format and clang-tidy (version 14): another version
# formats and judges the tree differently. The fuzz targets, read too, include
# the sanitizers' interface headers, which come with clang's runtimes. The
# Windows pass takes the cross compiler's headers and GoogleTest's sources,
# as the cross build does; python3 reads the compile databases.
EXTRA_COMMANDS=(
  clang-format:clang-format
  clang-tidy:clang-tidy
  clang++:clang
  python3:python3
  cmark-gfm:cmark-gfm
)
EXTRA_PACKAGES=(libclang-rt-14-dev)
lint_windows="${BRISVANE_LINT_WINDOWS:-1}"
if [ "${lint_windows}" != 0 ]; then
  EXTRA_COMMANDS+=(x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix)
  # zlib for mingw: the Windows build's libraries link it.
  EXTRA_PACKAGES+=(googletest libz-mingw-w64-dev)
fi
install_missing_packages
cd "${PROJECT_ROOT}"

want_version=14
for tool in clang-format clang-tidy; do
  if ! "${tool}" --version | grep -q "version ${want_version}\."; then
    echo "error: ${tool} is not version ${want_version} (Debian 12's): $("${tool}" --version | head -n 1)" >&2
    exit 1
  fi
done

echo "==> FetchContent pins in the docs"
# Every GIT_TAG a guide shows is the full hash of a commit this repository
# has: a clone of it carries no tags, and a branch name moves. (The
# CHANGELOG's history is left as it was written.) A shallow clone may lack
# the commit, so there only the form is checked.
shallow="$(git rev-parse --is-shallow-repository)"
pins=0
while IFS=: read -r file line text; do
  pin="$(sed -n 's/.*GIT_TAG[[:space:]]\{1,\}\([^[:space:])`]*\).*/\1/p' <<<"${text}")"
  if ! [[ "${pin}" =~ ^[0-9a-f]{40}$ ]]; then
    echo "error: ${file}:${line}: GIT_TAG ${pin} is not a full commit hash" >&2
    pins=1
  elif [ "${shallow}" != true ] && ! git cat-file -e "${pin}^{commit}" 2>/dev/null; then
    echo "error: ${file}:${line}: GIT_TAG ${pin} names no commit of this repository" >&2
    pins=1
  fi
done < <(git grep -n -E '^[[:space:]]*GIT_TAG[[:space:]]|FetchContent_Declare\(.*GIT_TAG' -- '*.md' ':!CHANGELOG.md' || true)
[ "${pins}" = 0 ] || exit 1

echo "==> Markdown as it renders"
# Unclosed code blocks swallow what follows them, headings included, and
# links to files or headings that are not there lead nowhere.
python3 scripts/check-markdown.py

echo "==> clang-format"
# Files git tracks or would track (new ones not yet added, but not what it
# ignores, such as build folders), and only those still there: one being
# moved or removed in the working tree is not.
mapfile -d '' sources < <(git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.hxx' '*.ipp' '*.inl')
existing=()
for source in "${sources[@]}"; do
  [ -f "${source}" ] && existing+=("${source}")
done
clang-format --dry-run -Werror "${existing[@]}"

# The translation units of a compile database that are ours: under the
# source tree, but neither generated into a build folder nor someone else's
# (GoogleTest's sources, which the cross build compiles). With a second
# database, those that are not in it as well.
translation_units() {
  python3 - "${PROJECT_ROOT}" "$@" <<'EOF'
import json, os, sys
root, database, others = sys.argv[1], sys.argv[2], sys.argv[3:]
def files(path):
    with open(path, encoding="utf-8") as f:
        return {os.path.normpath(os.path.join(e["directory"], e["file"])) for e in json.load(f)}
seen = set().union(*(files(o) for o in others))
build = os.path.join(root, "build") + os.sep
for name in sorted(files(database) - seen):
    if name.startswith(root + os.sep) and not name.startswith(build):
        print(name)
EOF
}

# clang-tidy with the given database and arguments on each file named on
# standard input, $(nproc) at a time, each one's output shown whole and only
# when it fails. (run-clang-tidy cannot make warnings errors without replacing
# .clang-tidy's own settings.)
run_clang_tidy() {
  xargs -r -d '\n' -P "$(nproc)" -n 1 bash -c '
    database="$1"
    source="${!#}"
    set -- "${@:2:$#-2}"
    if ! out="$(clang-tidy -p "${database}" --quiet --warnings-as-errors="*" \
                  --extra-arg=-Wno-unknown-warning-option "$@" "${source}" 2>&1)"; then
      printf "%s\n" "${out}" | grep -v "^[0-9]* warnings\( and [0-9]* errors\)\? generated\.$"
      exit 1
    fi' bash "$@"
}

echo "==> clang-tidy (native build)"
cmake --preset default -B build/lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DBRISVANE_BUILD_FUZZERS=ON >/dev/null
status=0
translation_units build/lint/compile_commands.json | run_clang_tidy build/lint || status=1

if [ "${lint_windows}" != 0 ]; then
  echo "==> clang-tidy (sources of the Windows build alone)"
  # Configured only: nothing runs, so no Wine is needed (the toolchain file
  # asks for one).
  cmake --preset windows-x64 -B build/lint-windows -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DBRISVANE_WINE=/bin/true >/dev/null
  # clang reads the database as the mingw-w64 compiler would, but for GCC's
  # own option that it does not know, and finds that compiler's C++ library
  # only when told where.
  mkdir -p build/lint-windows/tidy
  sed -e 's|"command": "[^ ]*x86_64-w64-mingw32-g++[^ ]* |"command": "clang++ --target=x86_64-w64-mingw32 |' \
    -e 's| -fno-keep-inline-dllexport||g' \
    build/lint-windows/compile_commands.json >build/lint-windows/tidy/compile_commands.json
  library_dirs=()
  while read -r dir; do
    library_dirs+=("--extra-arg-before=-isystem${dir}")
  done < <(x86_64-w64-mingw32-g++-posix -E -x c++ -v - </dev/null 2>&1 |
           sed -n '/#include <...> search starts here/,/End of search list/s|^ \(.*/include/c++.*\)$|\1|p')
  translation_units build/lint-windows/compile_commands.json build/lint/compile_commands.json |
    run_clang_tidy build/lint-windows/tidy "${library_dirs[@]}" || status=1
fi

if [ "${status}" -ne 0 ]; then
  echo "error: clang-tidy found the faults above" >&2
  exit 1
fi
echo "==> lint passed"
