#!/usr/bin/env bash
# Runs the differential URL check; skipped (exit 77) when Node is not installed.
set -euo pipefail
if ! command -v node >/dev/null 2>&1; then
  echo "node is missing: the differential URL check against Node's URL parser was skipped"
  exit 77
fi
exec node "$(dirname "$0")/url_diff.mjs" "$1"
