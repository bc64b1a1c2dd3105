#!/bin/sh
# Usage: plain_ui_build_check.sh <source folder>. Configures a copy of the sources without the npm packages and
# checks that the build refuses it with a message naming the fix, and that -DQ7_PLAIN_UI=ON lets it through.
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The sources as a fresh clone has them: tracked and new files, nothing ignored (no node_modules, no build).
(cd "$src" && git ls-files -co --exclude-standard -z) | (cd "$src" && xargs -0 cp --parents -t "$work" 2>/dev/null) || true
mkdir -p "$work/src"
if cmake -S "$work" -B "$work/build" -G Ninja -DQ7_BUILD_TESTS=OFF -DQ7_BUILD_BENCH=OFF >"$work/log" 2>&1; then
  echo "a build without ui/node_modules was configured" >&2
  exit 1
fi
grep -q "run scripts/install-deps.sh" "$work/log" || { cat "$work/log" >&2; echo "no message naming the fix" >&2; exit 1; }
grep -q "Q7_PLAIN_UI=ON" "$work/log" || { cat "$work/log" >&2; echo "no word of the plain build" >&2; exit 1; }
rm -rf "$work/build"
if ! cmake -S "$work" -B "$work/build" -G Ninja -DQ7_BUILD_TESTS=OFF -DQ7_BUILD_BENCH=OFF -DQ7_PLAIN_UI=ON \
  >"$work/log" 2>&1; then
  cat "$work/log" >&2
  echo "the plain build was refused" >&2
  exit 1
fi
