#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh [BUILD_DIR] [extra cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}; shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# ninja's own status decides; the filter only hides its idle line.
status=0
ninja -C "$dir" --quiet > "$dir/build.log" 2>&1 || status=$?
grep -v '^ninja: no work to do' "$dir/build.log" || true
exit "$status"
