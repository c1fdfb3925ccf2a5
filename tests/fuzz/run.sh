#!/usr/bin/env bash
# Builds the parser harnesses as libFuzzer targets (clang, ASan + UBSan, the libraries they link
# built with coverage in build-fuzz/) and runs each for SECONDS (default 60):
# run.sh [SECONDS [TARGET...]], every target one after the other when none is named.
# run.sh --check BUILD_DIR: checks, without building, that every harness of BUILD_DIR's list is
# where this script would run it (ctest does this in the test build).
# On demand only, not in CI: ctest replays the seeds and reproducers of every harness instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

# "name path" for every harness CMake defines, in BUILD_DIR's generated list.
harnesses() {
  local list="$1/tests/fuzz/harnesses.txt"
  if [ ! -s "$list" ]; then
    echo "run.sh: no harness list at $list (configure the tree first)" >&2
    return 1
  fi
  cat "$list"
}

# The path of harness $2 in BUILD_DIR $1.
harness_path() {
  harnesses "$1" | awk -v name="$2" '$1 == name { print $2; found = 1 } END { exit !found }'
}

if [ "${1:-}" = "--check" ]; then
  build=${2:?usage: run.sh --check BUILD_DIR}
  count=0
  while read -r name _; do
    path=$(harness_path "$build" "$name")
    if [ ! -x "$path" ]; then
      echo "run.sh: harness $name is not at $path" >&2
      exit 1
    fi
    count=$((count + 1))
  done < <(harnesses "$build")
  [ "$count" -gt 0 ] || { echo "run.sh: the harness list is empty" >&2; exit 1; }
  echo "run.sh: $count harnesses found"
  exit 0
fi

seconds=${1:-60}
shift || true
out=${QV_FUZZ_DIR:-$root/build-fuzz}
if [ ! -f "$out/build.ninja" ]; then
  cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DQV_FUZZ=ON -DQV_WITH_SHELL=OFF >/dev/null
fi

# The longest input of each target: up to the cap the program itself puts on what it reads, so
# that a cost growing faster than the input shows (the engine's output 8 MiB, the owned JSON
# files 16 MiB); keybag and legacy manifest records are small by nature.
max_len() {
  case $1 in
    fuzz_keybag|fuzz_mbdb) echo 4096 ;;
    fuzz_engine_output) echo 8388608 ;;
    fuzz_groups|fuzz_json) echo 16777216 ;;
    fuzz_plist|fuzz_file_record|fuzz_zip|fuzz_typedstream|fuzz_bundle_import|fuzz_backup_db|fuzz_archive_info)
      echo 1048576 ;;
    *) echo 65536 ;;
  esac
}

# Options of one campaign beyond the common ones (none at present).
extra_options() {
  :
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(harnesses "$out" | awk '{ print $1 }')
fi
ninja -C "$out" "${targets[@]}"
for target in "${targets[@]}"; do
  binary=$(harness_path "$out" "$target")
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  # Seeds too large to keep in the tree (deep nesting, databases, bundles) are written here.
  python3 "$root/tests/fuzz/make_seeds.py" "$target" "$corpus"
  seeds=()
  for dir in "$root/tests/fuzz/seeds/$target" "$root/tests/fuzz/reproducers/$target"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  (cd "$out" && "$binary" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10 \
    -rss_limit_mb=4096 -print_final_stats=1 $(extra_options "$target") "$corpus" "${seeds[@]}")
done
