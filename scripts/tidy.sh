#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) on C++ files: the given ones, or those changed since a revision (--since REV, by
# default the files changed against origin/main or, without it, the last commit). Uses a compile database of
# separately compiled sources in build-tidy/ (configured once, nothing built).
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=$(command -v clang-tidy-19 || true)
[ -n "$tidy" ] || { echo "tidy: clang-tidy-19 is missing: run scripts/install-deps.sh" >&2; exit 1; }
since=""
files=()
while (($#)); do
  case $1 in
    --since) since=$2; shift 2 ;;
    *) files+=("$1"); shift ;;
  esac
done
if ((${#files[@]} == 0)); then
  if [ -z "$since" ]; then
    since=$(git rev-parse -q --verify origin/main >/dev/null && git merge-base HEAD origin/main || echo HEAD~1)
  fi
  mapfile -t files < <(git diff --name-only --diff-filter=AM "$since" -- 'src/*.cc' 'tools/*.cc')
fi
((${#files[@]})) || { echo "tidy: no C++ sources to check"; exit 0; }
if [ ! -f build-tidy/compile_commands.json ]; then
  cmake -S . -B build-tidy -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ7_UNITY_BUILD=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    >/dev/null
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 4 -P "$(nproc)" "$tidy" -p build-tidy --quiet
