#!/usr/bin/env bash
# Installs every Debian package the project needs (the lists in scripts/deps/*.txt) and the Node packages of
# any package-lock.json under ui/ and tests/. Idempotent: packages already present are not fetched again.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(cat scripts/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
candidates=()
for entry in "${wanted[@]}"; do
  # "package?command": wanted only when no such command is on PATH already (Node and npm may come from
  # another source, whose packages conflict with Debian's).
  if [[ $entry == *\?* ]] && command -v "${entry#*\?}" >/dev/null 2>&1; then continue; fi
  candidates+=("${entry%%\?*}")
done
# One query for all of them: a machine that has everything never reaches apt.
mapfile -t installed < <(dpkg-query -W -f='${Package} ${Status}\n' "${candidates[@]}" 2>/dev/null |
  awk '/ install ok installed$/ { print $1 }')
missing=()
for pkg in "${candidates[@]}"; do
  [[ " ${installed[*]} " == *" $pkg "* ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "install-deps: installing ${missing[*]}"
  # Another install may hold the package lock for a while: wait for it instead of failing.
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages, pinned by their lock files: the interface's (xterm.js, and CodeMirror with esbuild, which
# bundles it; both embedded at build time), the browser's
# audit engine (axe-core, embedded at build time) and those of the outside checks.
for lock in $(find ui third_party tests -name package-lock.json -not -path '*/node_modules/*' 2>/dev/null); do
  dir=$(dirname "$lock")
  if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules" ]; then
    # A lock npm ci refuses is a fault of the lock: it stops the script with npm's own message.
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) ||
      { echo "install-deps: npm ci refused $lock" >&2; exit 1; }
  fi
done
