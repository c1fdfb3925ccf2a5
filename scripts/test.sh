#!/usr/bin/env bash
# Installs what Quillvault needs, builds it and runs every test. One build serves every test:
# AddressSanitizer and UndefinedBehaviorSanitizer at -O1 (build-asan/), with the desktop shell,
# for the C++ tests, the window tests under Xvfb and the browser tests' backend; then the web
# unit tests and the browser tests. The application's optimised build (scripts/start.sh, build/)
# is not needed for them.
# With QV_PHASE_TIMES=FILE, each phase appends "name wall user system" (seconds) to FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
tree=build-asan
# Every test copies its generated backups from one cache: each is made once per run.
export QV_FIXTURE_CACHE="$PWD/$tree/fixture-cache"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

phase() {
  local name=$1; shift
  echo "== $name"
  if [ -n "${QV_PHASE_TIMES:-}" ]; then
    /usr/bin/time -o "$QV_PHASE_TIMES" -a -f "$name %e %U %S" "$@"
  else
    "$@"
  fi
}

phase setup bash scripts/setup.sh
phase format bash scripts/check_format.sh
phase "sanitizer build" bash scripts/build.sh "$tree" -DQV_SANITIZE=ON -DQV_TESTS=ON
phase "sanitizer ctest" ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 900
# The web lint, then the web tests (which compare the page's command map with the table
# qv-dev prints).
phase vitest env QV_DEV="$PWD/$tree/qv-dev" bash -c "cd web && npm run --silent lint && npx vitest run"
# A few files at a time: each runs a sanitizer-built backend and a browser, and on a loaded
# machine more at once only slow one another past their waits.
browsers=$(( jobs > 4 ? 3 : (jobs > 1 ? jobs - 1 : 1) ))
phase browser env QV_DEV="$PWD/$tree/qv-dev" node --test --test-concurrency="$browsers" tests/e2e/*.test.mjs
