#!/usr/bin/env bash
# Installs what Quillvault needs, builds it and runs every test: the whole suite on the normal
# build (C++ tests and the window tests under Xvfb through ctest, then the web unit tests and the
# browser tests), then the C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Both passes copy their generated backups from one cache: each is made once per run.
export QV_FIXTURE_CACHE="$PWD/build/fixture-cache"
bash scripts/setup.sh

echo "== build"
bash scripts/build.sh build
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900
echo "== web unit tests"
(cd web && npx vitest run)
echo "== browser tests"
QV_DEV="$PWD/build/qv-dev" QV_FIXTURE_CACHE="$PWD/build/fixture-cache" \
  node --test tests/e2e/web_bridge.test.mjs tests/e2e/archive_browser.test.mjs tests/e2e/search_export.test.mjs \
  tests/e2e/main_window.test.mjs tests/e2e/welcome_update.test.mjs tests/e2e/backup_flow.test.mjs \
  tests/e2e/groups.test.mjs \
  tests/e2e/ai_summary.test.mjs

echo "== sanitizer build"
bash scripts/build.sh build-asan -DQV_SANITIZE=ON -DQV_WITH_SHELL=OFF
echo "== sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -L 'unit|integration'
