#!/usr/bin/env bash
# What one run of the test command costs, phase by phase: scripts/ci_cost.sh [DIR] runs
# scripts/test.sh in a fresh clone of HEAD (in DIR, by default a new temporary folder) and prints
# each phase's wall time and CPU-seconds (user + system). Run it under `taskset -c 0,1` to see a
# 2-core machine.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$(mktemp -d /tmp/qv-ci-cost.XXXXXX)}
git clone -q "$src" "$dir/tree"
times="$dir/phases.txt"
: > "$times"
start=$(date +%s.%N)
status=0
(cd "$dir/tree" && CI=true QV_PHASE_TIMES="$times" bash scripts/test.sh) || status=$?
end=$(date +%s.%N)
python3 - "$times" "$start" "$end" "$status" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    # time(1) adds "Command exited with non-zero status N" before a failed phase's own line.
    if line.startswith("Command exited"):
        continue
    *name, wall, user, system = line.split()
    rows[" ".join(name)] = (float(wall), float(user) + float(system))
print(f"{'phase':<18}{'wall':>10}{'CPU-s':>10}")
for name in ["setup", "format", "build", "sanitizer build", "ctest", "sanitizer ctest", "vitest", "browser"]:
    if name in rows:
        wall, cpu = rows[name]
        print(f"{name:<18}{wall / 60:>7.1f} min{cpu:>10.0f}")
    elif name in ("build", "ctest"):
        print(f"{name:<18}{'(none: the sanitizer build serves every test)':>20}")
    else:
        print(f"{name:<18}{'not reached':>20}")
total = sum(c for _, c in rows.values())
wall = float(sys.argv[3]) - float(sys.argv[2])
print(f"{'total':<18}{wall / 60:>7.1f} min{total:>10.0f}   (exit status {sys.argv[4]})")
PY
exit "$status"
