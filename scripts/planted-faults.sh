#!/usr/bin/env bash
# Shows that the two static checks of this tree catch what they are there for. In a throwaway copy of the tree
# (the tracked files as they stand in the working tree) it plants
#   (a) a write to a member marked Q7_GUARDED_BY without its lock, and shows that the clang thread-safety build
#       (the sanitizer build of cmake/sanitizers.cmake: clang 19, -Wthread-safety -Werror=thread-safety) refuses
#       the file, which it compiles before the plant; once in a record that holds its lock with a plain scoped lock
#       (control), once in the browser's state, whose lock is handed out by `lock()`;
#   (b) a clang-tidy finding, and shows that scripts/tidy.sh fails on the file, which it passes before the plant.
# Exits 0 when both plants are caught, 1 when one is not. Evidence for a reader to run, not part of CI; needs
# clang-19 and clang-tidy-19 (scripts/install-deps.sh). Each part prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
target=src/control/pause.cc  # a source whose state record's members are annotated (control/control_state.h)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy=$work/q7
mkdir -p "$copy"
git ls-files -z --cached | while IFS= read -r -d '' file; do
  [ -e "$file" ] && printf '%s\0' "$file"
done | xargs -0 cp --parents -t "$copy"
# The npm packages the configuration looks for are not tracked: the copy borrows them.
while IFS= read -r modules; do
  ln -s "$(pwd)/$modules" "$copy/$modules"
done < <(find . -maxdepth 3 -name node_modules -type d -not -path './build*' -printf '%P\n')

failed=0
caught() { echo "planted-faults: $1: caught"; }
missed() {
  echo "planted-faults: $1: NOT caught" >&2
  failed=1
}

# (a) The thread-safety build, one object at a time (no unity groups), nothing else built.
start=$SECONDS
CC=clang-19 CXX=clang++-19 cmake -S "$copy" -B "$copy/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ7_FUZZ=ON \
  -DQ7_UNITY_BUILD=OFF -DQ7_BUILD_TESTS=OFF -DQ7_BUILD_BENCH=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
# compile_object <object>: the object's own compile command, after the precompiled header it reads; what the
# target waits for besides (the browser's embedded page scripts, which need the util library built) is skipped,
# so each plant costs one compile.
compile_object() {
  local command pch
  command=$(ninja -C "$copy/build-fuzz" -t commands "$1" | tail -n1)
  pch=$(grep -o "[^ ]*\.pch" <<<"$command" | head -n1 || true)
  if [ -n "$pch" ]; then ninja -C "$copy/build-fuzz" "${pch#"$copy/build-fuzz/"}" || return; fi
  (cd "$copy/build-fuzz" && bash -c "$command")
}
# plant_unguarded <source> <expected message> <code>: compiles the source's object clean, then with the code
# appended, and expects the compile to fail on it with the message.
plant_unguarded() {
  local source=$1 expected=$2 code=$3 object
  object=$(ninja -C "$copy/build-fuzz" -t targets all |
    awk -F: -v source="$source" '!found && match($1, /\/CMakeFiles\/[^\/]+\.dir\//) {
      if (substr($1, 1, RSTART) substr($1, RSTART + RLENGTH) == source ".o") found = $1
    } END { print found }')
  [ -n "$object" ] || { echo "planted-faults: no object of $source in the sanitizer build" >&2; exit 1; }
  if ! compile_object "$object" >"$work/clean.log" 2>&1; then
    cat "$work/clean.log" >&2
    missed "the unplanted $source does not compile in the thread-safety build"
  fi
  cp "$copy/$source" "$work/original.cc"
  printf '%s\n' "$code" >>"$copy/$source"
  if compile_object "$object" >"$work/planted.log" 2>&1; then
    missed "(a) an unguarded write to an annotated member in $source"
  elif grep -q "$expected" "$work/planted.log"; then
    grep -m1 "$expected" "$work/planted.log"
    caught "(a) an unguarded write to an annotated member in $source"
  else
    cat "$work/planted.log" >&2
    missed "(a) the build of $source failed, but not on the planted write"
  fi
  cp "$work/original.cc" "$copy/$source"
}
plant_unguarded "$target" "requires holding mutex 'state.pause_mutex'" '
namespace q7::control {
// Planted: the pause record is guarded by pause_mutex, which this write does not hold.
void planted_unguarded_write(ControlState& state) { state.pause.reset(); }
}  // namespace q7::control'
plant_unguarded src/browser/data/state.cc "requires holding mutex 'state.mutex_'" '
namespace q7::browser {
// Planted: the stores are guarded by the mutex of the state; the lock taken here is let go before the write.
void planted_unguarded_write(BrowserState& state) {
  auto guard = state.lock();
  guard.unlock();
  state.stores().tab_counter = 0;
}
}  // namespace q7::browser'
echo "planted-faults: (a) took $((SECONDS - start)) s"

# (b) clang-tidy through scripts/tidy.sh, which configures its own compile database in the copy.
start=$SECONDS
if ! (cd "$copy" && scripts/tidy.sh "$target") >"$work/tidy-clean.log" 2>&1; then
  cat "$work/tidy-clean.log" >&2
  missed "the unplanted $target does not pass scripts/tidy.sh"
fi
cat >>"$copy/$target" <<'EOF'

namespace q7::control {
// Planted: a null pointer spelled 0 (modernize-use-nullptr).
const char* planted_tidy_finding() { return 0; }
}  // namespace q7::control
EOF
if (cd "$copy" && scripts/tidy.sh "$target") >"$work/tidy-planted.log" 2>&1; then
  missed "(b) a clang-tidy finding"
elif grep -q 'modernize-use-nullptr' "$work/tidy-planted.log"; then
  grep -m1 'modernize-use-nullptr' "$work/tidy-planted.log"
  caught "(b) a clang-tidy finding"
else
  cat "$work/tidy-planted.log" >&2
  missed "(b) scripts/tidy.sh failed, but not on the planted finding"
fi
echo "planted-faults: (b) took $((SECONDS - start)) s"
exit $failed
