#!/usr/bin/env bash
# On demand: builds the tests under ThreadSanitizer and runs the ones that exercise threads
# (work folders, the dispatcher's pools, per-file locks, the search index build, the parallel scan,
# the waits of PDF export, and the verified export's reading, writing and compressing threads). Not part of the CI run, for time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build-tsan -DQV_TSAN=ON -DQV_TESTS=ON -DQV_WITH_SHELL=OFF
TSAN_OPTIONS=halt_on_error=1 ./build-tsan/tests/qv_tests \
  --gtest_filter='ReaderTest.Concurrent*:DispatcherTest.*:RunBlocking.*:AtomicFile.*:SearchIndexTest.*:*SearchDifferential*:ExportPdf.*:PrintPage.*:Content.*:Package.*:ZipWriter.*:PrettyWriter.*'
