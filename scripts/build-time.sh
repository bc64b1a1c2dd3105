#!/usr/bin/env bash
# Measures what CI pays: a fresh clone of HEAD built with an empty compiler cache on two cores, then every test.
# Prints the wall time of configure, build and tests, the build's CPU time, the ten slowest translation units and
# links (from .ninja_log), and the size of the build folder.
#   scripts/build-time.sh [--no-tests] [--cores N] [--keep] [--rev REV]   (REV: a commit to measure, HEAD by default)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
cores=2
run_tests=1
keep=0
rev=HEAD
while (($#)); do
  case $1 in
    --no-tests) run_tests=0 ;;
    --cores) cores=$2; shift ;;
    --keep) keep=1 ;;
    --rev) rev=$2; shift ;;
    *) echo "usage: scripts/build-time.sh [--no-tests] [--cores N] [--keep] [--rev REV]" >&2; exit 2 ;;
  esac
  shift
done

work=$(mktemp -d /tmp/q7-build-time.XXXXXX)
[ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT
git clone -q --no-hardlinks "$repo" "$work/src"
git -C "$work/src" checkout -q "$(git rev-parse "$rev")"
cpu_list=$(seq -s, 0 $((cores - 1)))
export CCACHE_DISABLE=1
pin=(taskset -c "$cpu_list")

# CPU seconds used by this shell's finished children so far (user + system), from the shell's own `times`.
# Called directly, never inside $(…): a subshell would report its own children.
cpu_mark() {
  times >"$work/times"
  tail -1 "$work/times" | awk '{ s = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); s += p[1] * 60 + p[2] } print s }' >"$work/cpu.$1"
}
now() { date +%s.%N; }
span() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$1" "$2"; }

cd "$work/src"
scripts/install-deps.sh >/dev/null  # in the clone: its Node packages too
t0=$(now)
"${pin[@]}" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
t1=$(now)
cpu_mark 1
"${pin[@]}" cmake --build build -- -j"$cores" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
t2=$(now)
cpu_mark 2
test_status=0
if [ "$run_tests" = 1 ]; then
  (cd build && "${pin[@]}" ctest -j"$cores" --output-on-failure >"$work/test.log" 2>&1) || test_status=$?
fi
t3=$(now)

echo "== q7 build time: $(git rev-parse --short HEAD), $cores cores, empty compiler cache"
echo "configure:  $(span "$t0" "$t1") s"
echo "build:      $(span "$t1" "$t2") s wall, $(span "$(cat "$work/cpu.1")" "$(cat "$work/cpu.2")") s CPU," \
  "$(awk 'NR > 1 { s += $2 - $1 } END { printf "%.0f", s / 1000 }' build/.ninja_log) s summed over build steps"
if [ "$run_tests" = 1 ]; then
  echo "tests:      $(span "$t2" "$t3") s ($(grep -E 'tests passed|tests failed' "$work/test.log" | tail -1))"
  sed -n '/The following tests FAILED/,$p' "$work/test.log"
fi
echo "total:      $(span "$t0" "$t3") s"
echo "lines:      $(cat $(git ls-files 'src/*.cc' 'src/*.h') | wc -l) in src, $(cat $(git ls-files 'tests/*.cc' 'tests/*.h') | wc -l) in tests"
echo "build dir:  $(du -sh build | cut -f1)"
# .ninja_log v5: start end mtime target hash (milliseconds).
slowest() {
  awk -v want="$1" 'NR > 1 { t = $4; obj = (t ~ /\.o$/ || t ~ /\.gch$/); if ((want == "compile") == obj) printf "%8.1f s  %s\n", ($2 - $1) / 1000, t }' \
    build/.ninja_log | sort -rn | head -10
}
echo "slowest translation units:"
slowest compile
echo "slowest links:"
slowest link
[ "$keep" = 1 ] && echo "kept: $work"
exit "$test_status"
