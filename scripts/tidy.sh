#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) on q7's C++ sources.
#   scripts/tidy.sh              the sources changed against origin/main (or, without it, in the last commit)
#   scripts/tidy.sh --since REV  the sources changed since REV
#   scripts/tidy.sh FILE...      the given sources
#   scripts/tidy.sh --all        every source of src/ and tools/, as CI runs it
# Uses a compile database in build-tidy/ (configured once, nothing built). --all reads the unity groups of that
# configuration, so that the libraries' headers are parsed once a group instead of once a file (about eight times
# less work); a finding in any file of a group is reported at its own file and line.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=$(command -v clang-tidy-19 || true)
[ -n "$tidy" ] || { echo "tidy: clang-tidy-19 is missing: run scripts/install-deps.sh" >&2; exit 1; }
since=""
all=0
files=()
while (($#)); do
  case $1 in
    --since) since=$2; shift 2 ;;
    --all) all=1; shift ;;
    *) files+=("$1"); shift ;;
  esac
done
source_root=$(pwd)
if [ ! -f build-tidy/compile_commands.json ]; then
  # g++'s precompiled header is no use to clang: every file reads its own includes.
  cmake -S . -B build-tidy -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ7_BUILD_TESTS=OFF -DQ7_BUILD_BENCH=OFF \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
# This asio looks for clang's coroutine support where clang 19 no longer keeps it (as in cmake/sanitizers.cmake).
args=(-p build-tidy --quiet --extra-arg=-DASIO_HAS_CO_AWAIT=1)
if ((all)); then
  # The sources the build writes (embedded pages and scripts: data, no code to check) stand empty in their groups,
  # so that nothing has to be built first.
  ninja -C build-tidy -t targets all | awk -F: '/^src\/.*\.cc: CUSTOM_COMMAND/ { print $1 }' |
    while read -r written; do [ -e "build-tidy/$written" ] || { mkdir -p "$(dirname "build-tidy/$written")"; : >"build-tidy/$written"; }; done
  mapfile -t files < <(python3 - "$source_root" <<'EOF'
import json, sys
root = sys.argv[1]
for entry in json.load(open("build-tidy/compile_commands.json")):
    path = entry["file"]
    if ("/Unity/" in path and path.startswith(root + "/build-tidy/src/")) or path.startswith((root + "/src/", root + "/tools/")):
        print(path)
EOF
  )
  # A unity group includes its sources, which the check on .cc includes would take for a mistake.
  args+=(--header-filter="^$source_root/(src|tools)/.*" --checks=-bugprone-suspicious-include)
elif ((${#files[@]} == 0)); then
  if [ -z "$since" ]; then
    since=$(git rev-parse -q --verify origin/main >/dev/null && git merge-base HEAD origin/main || echo HEAD~1)
  fi
  mapfile -t files < <(git diff --name-only --diff-filter=AM "$since" -- 'src/*.cc' 'tools/*.cc')
fi
((${#files[@]})) || { echo "tidy: no C++ sources to check"; exit 0; }
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" "$tidy" "${args[@]}"
