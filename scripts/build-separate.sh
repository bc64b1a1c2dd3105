#!/usr/bin/env bash
# Compiles the command-line client with every source on its own (-DQ7_UNITY_BUILD=OFF) in build-separate/: in the
# unity build a file can lean on headers another file of its group included, and this build is what the README
# offers. Only the client's targets, so that it stays cheap.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build-separate/build.ninja ]; then
  cmake -S . -B build-separate -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ7_UNITY_BUILD=OFF -DQ7_BUILD_TESTS=OFF \
    -DQ7_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build-separate --target q7 ${Q7_SEPARATE_JOBS:+-j"$Q7_SEPARATE_JOBS"}
