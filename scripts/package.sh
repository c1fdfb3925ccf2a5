#!/usr/bin/env bash
# Developer script: builds the Debian package of the optimised build and checks it with lintian.
#   scripts/package.sh [BUILD_DIR]   (default build) -> BUILD_DIR/quillvault_<version>_<arch>.deb
# `sudo apt install ./BUILD_DIR/quillvault_*.deb` installs it with its dependencies.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
# dpkg-shlibdeps reads the libraries the executable links; file tells CPack what is an ELF file.
bash scripts/setup.sh lintian file dpkg-dev
bash scripts/build.sh "$dir"
rm -f "$dir"/quillvault_*.deb
(cd "$dir" && cpack -G DEB > cpack.log 2>&1) || { cat "$dir/cpack.log"; exit 1; }
deb=$(ls "$dir"/quillvault_*.deb)
lintian --fail-on error "$deb"
echo "$deb"
