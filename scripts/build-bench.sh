#!/usr/bin/env bash
# The optimised build CI checks, in build-release/: a Release build with every warning an error. g++ reports some
# faults (reads past an object, bad copies) only once it inlines, which the Debug build of scripts/build.sh does not
# do. It links the benchmarks, so that one which stops building is seen at once (they are run on demand; see the
# README), and compiles every other source, tests included, without linking the tests: the Debug build links and
# runs them. ccache keeps its objects apart from the Debug ones: a later run compiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build-release/build.ninja ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQ7_WERROR=ON -DQ7_BUILD_BENCH=ON >/dev/null
fi
jobs=${Q7_RELEASE_JOBS:-$(nproc)}
cmake --build build-release --target q7_benchmarks -j"$jobs"
mapfile -t objects < <(ninja -C build-release -t targets all | sed -n 's/^\([^:]*\.o\): .*/\1/p')
ninja -C build-release -j"$jobs" "${objects[@]}"
