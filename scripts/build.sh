#!/usr/bin/env bash
# Configures (once) and builds q7 into build/. BUILD_TYPE=Release for an optimised build; Q7_WERROR=ON (as CI
# sets it) makes every compiler warning an error.
set -euo pipefail
cd "$(dirname "$0")/.."
build_type=${BUILD_TYPE:-Debug}
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DQ7_WERROR="${Q7_WERROR:-OFF}"
fi
cmake --build build
