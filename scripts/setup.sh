#!/usr/bin/env bash
# Installs every Debian and npm package Quillvault needs to build, run and test, and the Debian
# packages named as arguments (scripts/package.sh asks for its tools so).
# Idempotent: when everything is present it installs nothing and prints nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # backend libraries
  libfmt-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libplist-dev
  libicu-dev libre2-dev libbrotli-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev
  # desktop shell; the icon is rendered from its SVG with rsvg-convert
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev librsvg2-bin
  # fixtures, oracles and sidecars used by tests
  python3 python3-cryptography sqlite3 openssl ffmpeg p7zip-full zip unzip libarchive-tools zstd
  qpdf poppler-utils minisign
  # browser and window tests (the window probe uses Xlib and XTest); the install test's
  # validators and launcher
  chromium xvfb xauth libx11-dev libxtst-dev desktop-file-utils appstream libglib2.0-bin
  # H.264 and AAC for the web view's media stack (videos and audio messages in the window)
  gstreamer1.0-libav
  # colour emoji in messages, names and reaction chips; CJK text and full-width forms ("＋ Group")
  fonts-noto-color-emoji fonts-droid-fallback
)
DEBIAN_PACKAGES+=("$@")
# The machine image may ship Node.js with its own npm; Debian's pair only when there is none.
command -v npm >/dev/null 2>&1 || DEBIAN_PACKAGES+=(nodejs npm)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm ci again whenever node_modules lacks a package of the lock file, or holds another version of
# one (a pull that adds a dev dependency such as axe-core), whatever the files' times say.
lock_installed() {
  node -e '
    const fs = require("fs");
    const lock = JSON.parse(fs.readFileSync("package-lock.json", "utf8"));
    for (const [path, entry] of Object.entries(lock.packages ?? {})) {
      if (path === "" || entry.optional || entry.link) continue;
      let got;
      try { got = JSON.parse(fs.readFileSync(path + "/package.json", "utf8")).version; } catch { process.exit(1); }
      if (entry.version && got !== entry.version) process.exit(1);
    }'
}
# The page and, in its own folder, the lint (which needs another TypeScript than the page's).
for dir in web web/lint; do
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ] ||
     ! (cd "$dir" && lock_installed); then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
done
