#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Extra arguments go to ctest (e.g. -L unit, -R Json).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
jobs=$(nproc)
cd build
mkdir -p Testing
status=0
ctest --output-on-failure -j"$jobs" "$@" 2>&1 | tee Testing/ctest-output.log || status=$?
if ((status != 0)); then
  # A failure's own words come long before the summary: its first lines again, last, where a short tail shows them.
  echo "Why they failed (first lines of each failure):"
  awk '/^\[ RUN      \]/ { test = $4; shown = 0 }
       / Failure$|^unknown file: Failure|Exception thrown|C\+\+ exception/ { if (shown < 2) { left = 6; shown++; print "== " test } }
       left > 0 { print substr($0, 1, 240); left-- }' Testing/ctest-output.log | tail -n 60
fi
exit "$status"
