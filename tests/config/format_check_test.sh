#!/bin/sh
# Usage: format_check_test.sh <source folder>. The format check passes a formatted file and fails, naming the line,
# on the same file with one line planted out of format.
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src/.clang-format" "$work/"
cp "$src/src/config/assets.h" "$work/good.h"
"$src/scripts/check-format.sh" "$work/good.h"
{ cat "$work/good.h"; echo 'namespace q7 {  int   planted ( ) ; }'; } >"$work/planted.h"
if "$src/scripts/check-format.sh" "$work/planted.h" 2>"$work/log"; then
  echo "a misformatted line passed the format check" >&2
  exit 1
fi
grep -q "planted.h:" "$work/log" || { cat "$work/log" >&2; exit 1; }
