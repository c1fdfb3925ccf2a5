#!/usr/bin/env bash
# Installs what Quillvault needs, builds it and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
exec ./build/quillvault "$@"
