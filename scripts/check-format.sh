#!/usr/bin/env bash
# Fails when a C++ file disagrees with .clang-format, naming each file and line. With no arguments it checks every
# tracked and new C++ file (the tree is formatted as a whole); with file arguments, just those.
set -euo pipefail
cd "$(dirname "$0")/.."
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cc' '*.h' ':!:third_party/**')
fi
((${#files[@]})) || exit 0
report=$(mktemp)
trap 'rm -f "$report"' EXIT
# clang-format prints a warning per line it would change; -Werror makes that the exit status.
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 40 -P "$(nproc)" clang-format --dry-run --Werror 2>"$report"; then
  grep -E '^[^ ].*: (error|warning):' "$report" | head -50 >&2
  echo "check-format: run clang-format -i on the files above (formatting changes go in a commit of their own)" >&2
  exit 1
fi
