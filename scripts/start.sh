#!/usr/bin/env bash
# Installs what Quillvault needs, builds it and starts the application:
#   scripts/start.sh [--install] [ARGS...]
# With --install the build is installed into ~/.local (the program, its desktop entry in the
# application menu, its icons and metainfo) and the installed program starts. ARGS go to it.
set -euo pipefail
cd "$(dirname "$0")/.."
install=""
if [ "${1:-}" = "--install" ]; then install=1; shift; fi
bash scripts/setup.sh
bash scripts/build.sh build
if [ -z "$install" ]; then exec ./build/quillvault "$@"; fi
prefix="$HOME/.local"
cmake --install build --prefix "$prefix" --strip > build/install.log
exec "$prefix/bin/quillvault" "$@"
