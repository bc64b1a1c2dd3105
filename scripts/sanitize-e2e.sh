#!/usr/bin/env bash
# The real desktop under AddressSanitizer and UndefinedBehaviorSanitizer: builds q7-desktop and the real-desktop
# test programs of the control, MCP, terminal and browser-agent areas into build-fuzz/ (the sanitizer build of
# cmake/sanitizers.cmake, shared with scripts/fuzz.sh) and runs their cases there. The web-process extension is
# built without instrumentation, as WebKit's web processes have no sanitizer runtime.
# Every instrumented process (the test programs, q7-desktop, q7, the harness) writes its sanitizer reports into
# build-fuzz/sanitizer-reports/: the run fails when a case fails or when any report was written.
# --quick runs the short subset that CI runs and builds only the programs it needs. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi

if [ "$quick" = 1 ]; then
  # A case or two per area: the MCP SDK's client against the real window, a terminal's output into the page and
  # its control variables, the browser agent on a page; the first three through the web-process extension.
  targets=(q7-desktop q7 control_e2e_test shell_e2e_test browser_e2e_test)
  cases='^(McpSdk\.OfficialClientAgainstDesktopQ7|DesktopE2E\.TerminalOutputReachesThePageWholeNulsIncluded'
  cases+='|TerminalControlE2E\.ATerminalOfTheAppHasTheControlVariablesAndTheLauncher'
  cases+='|AgentE2E\.SnapshotClickAndTypeOnAFormPage)$'
else
  targets=(q7-desktop q7 control_e2e_test mcp_e2e_test mcp_harness_e2e_test shell_e2e_test browser_e2e_test)
  cases='^(HarnessEndToEnd|TerminalControlE2E'                                           # control, terminals
  cases+='|McpWithoutQ7|McpLive|McpOutside|McpHandedSession|McpBeforeAWindow|HarnessSessions'  # MCP
  cases+='|DesktopE2E'                                                                   # bridge, terminal output
  cases+='|AgentE2E|AgentRelayE2E|HeadlessRelayE2E)\.'                                   # the browser's agent
  cases+='|^McpSdk\.OfficialClientAgainstDesktopQ7$'
fi

if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ7_FUZZ=ON \
    -DQ7_BUILD_TESTS=ON -DQ7_BUILD_BENCH=OFF >/dev/null
elif ! grep -q '^Q7_BUILD_TESTS:BOOL=ON' build-fuzz/CMakeCache.txt; then
  # A folder scripts/fuzz.sh configured: the same objects, with the test programs added.
  cmake -S . -B build-fuzz -DQ7_BUILD_TESTS=ON >/dev/null
fi
cmake --build build-fuzz --target "${targets[@]}"

reports=$PWD/build-fuzz/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
# Leaks are not checked: q7-desktop ends with _Exit, and a leak check called before it (tried) reported about 200
# blocks per run left by GTK, fontconfig and the JavaScript engine, in stacks of their own.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=0:log_path=$reports/asan:external_symbolizer_path=$symbolizer"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan:external_symbolizer_path=$symbolizer"

status=0
ctest --test-dir build-fuzz -L e2e -R "$cases" --output-on-failure --no-tests=error -j "${Q7_SANITIZE_JOBS:-2}" "$@" || status=$?
found=$(find "$reports" -type f | wc -l)
if [ "$found" -gt 0 ]; then
  echo "sanitize-e2e: $found sanitizer report(s) in $reports:"
  for report in "$reports"/*; do
    echo "--- $report"
    head -n 60 "$report"
  done
  status=1
else
  echo "sanitize-e2e: no sanitizer reports"
fi
exit $status
