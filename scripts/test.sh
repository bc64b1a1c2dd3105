#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Extra arguments go to ctest (e.g. -L unit, -R Json).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
# Two test slots per core: cases that mostly compute take two slots (see q7_test in cmake/q7.cmake), the
# real-desktop cases, which mostly wait, one.
jobs=$(($(nproc) * 2))
cd build
ctest --output-on-failure -j"$jobs" "$@"
