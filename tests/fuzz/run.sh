#!/usr/bin/env bash
# Builds the parser harnesses as libFuzzer targets (clang, ASan + UBSan, the libraries they link
# built with coverage in build-fuzz/) and runs each for SECONDS (default 60):
# run.sh [SECONDS [TARGET...]], every target one after the other when none is named.
# On demand only, not in CI: ctest replays the seeds and reproducers of every harness instead.
set -euo pipefail
seconds=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QV_FUZZ_DIR:-$root/build-fuzz}
if [ ! -f "$out/build.ninja" ]; then
  cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DQV_FUZZ=ON -DQV_WITH_SHELL=OFF >/dev/null
fi

# The longest input of each target: the plist-based ones take 1 MiB, enough for a binary plist
# nested 100,000 levels deep; the text parsers 64 KiB, enough to show a cost that grows faster
# than the input.
max_len() {
  case $1 in
    fuzz_keybag|fuzz_mbdb) echo 4096 ;;
    fuzz_plist|fuzz_file_record|fuzz_zip|fuzz_typedstream|fuzz_bundle_import|fuzz_backup_db) echo 1048576 ;;
    *) echo 65536 ;;
  esac
}

# Options of one campaign beyond the common ones (none at present).
extra_options() {
  :
}

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_keybag fuzz_mbdb fuzz_plist fuzz_typedstream fuzz_file_record
  fuzz_zip fuzz_json fuzz_archive_info fuzz_groups fuzz_bundle_import fuzz_ai_stream fuzz_link_preview
  fuzz_postal fuzz_engine_output fuzz_update_feed fuzz_minisign fuzz_text fuzz_timestamp fuzz_backup_db)
ninja -C "$out" "${targets[@]}"
for target in "${targets[@]}"; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  # Seeds too large to keep in the tree (deep nesting, databases, bundles) are written here.
  python3 "$root/tests/fuzz/make_seeds.py" "$target" "$corpus"
  seeds=()
  for dir in "$root/tests/fuzz/seeds/$target" "$root/tests/fuzz/reproducers/$target"; do
    [ -d "$dir" ] && seeds+=("$dir")
  done
  (cd "$out" && "$out/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10 \
    -rss_limit_mb=4096 -print_final_stats=1 $(extra_options "$target") "$corpus" "${seeds[@]}")
done
