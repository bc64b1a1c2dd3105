#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ into build-fuzz/ (clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each one for a fixed time from its committed seed corpus, all at once. A crash, a leak or a hang fails
# the run; the input that caused it is kept in build-fuzz/artifacts/. Q7_FUZZ_SECONDS is the time per target
# (default 20). Extra arguments name the targets to run (default: every one with a folder in fuzz/corpus/).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${Q7_FUZZ_SECONDS:-20}
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ7_FUZZ=ON \
    -DQ7_BUILD_TESTS=OFF -DQ7_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build-fuzz --target q7_fuzz

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi
mkdir -p build-fuzz/artifacts build-fuzz/logs
pids=()
for name in "${names[@]}"; do
  # New finds go to a corpus of the build folder; the committed seeds are only read.
  mkdir -p "build-fuzz/corpus/$name"
  "build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="build-fuzz/artifacts/$name-" "build-fuzz/corpus/$name" "fuzz/corpus/$name" \
    >"build-fuzz/logs/$name.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!names[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "build-fuzz/logs/${names[$i]}.log" || echo done)"
  else
    echo "fuzz ${names[$i]}: FAILED (build-fuzz/logs/${names[$i]}.log, inputs in build-fuzz/artifacts/)"
    tail -n 40 "build-fuzz/logs/${names[$i]}.log"
    failed=1
  fi
done
exit $failed
