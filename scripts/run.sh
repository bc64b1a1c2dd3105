#!/usr/bin/env bash
# Installs what is missing, builds, and starts q7 with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/bin/q7-desktop "$@"
