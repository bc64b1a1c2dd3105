#!/usr/bin/env bash
# Compiles the benchmarks in the test build, so that one which stops building is seen at once (they are run on
# demand, on a Release build; see the README).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DQ7_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)"
