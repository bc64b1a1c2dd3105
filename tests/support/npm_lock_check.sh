#!/bin/sh
# Usage: npm_lock_check.sh <folder>. Checks, offline and without installing, that `npm ci` accepts the folder's
# package-lock.json for its package.json: the lock must name every package npm would need, other platforms'
# optional packages included.
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src/package.json" "$src/package-lock.json" "$work/"
cd "$work"
npm_config_cache="$work/cache" npm ci --dry-run --offline --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
