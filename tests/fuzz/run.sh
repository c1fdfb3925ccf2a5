#!/usr/bin/env bash
# Builds the parser fuzz targets with clang's libFuzzer (ASan + UBSan) and runs each for SECONDS
# (default 60): run.sh [SECONDS [TARGET...]], all targets one after the other when none is named.
# On demand only, not in CI. Needs clang, which setup.sh does not install: apt-get install -y clang
set -euo pipefail
seconds=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QV_FUZZ_DIR:-$root/build-fuzz}
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src" -I"$root/crypto-hot/include")
src=$root/src
plist_sources=("$src/util/plist.cpp" "$src/util/files.cpp" "$src/util/encoding.cpp")

# Sources, libraries and the longest input of each target. The plist-based targets take inputs
# of 1 MiB, enough for a binary plist nested 100,000 levels deep.
build() {
  case $1 in
    fuzz_keybag) clang++ "${flags[@]}" "$root/tests/fuzz/fuzz_keybag.cpp" "$src/backup/keybag.cpp" \
      "$root"/crypto-hot/*.cpp -lcrypto -o "$out/$1" ;;
    fuzz_mbdb) clang++ "${flags[@]}" "$root/tests/fuzz/fuzz_mbdb.cpp" "$src/backup/mbdb.cpp" \
      "$src/util/utf8.cpp" "$src/util/encoding.cpp" -lcrypto -lfmt -o "$out/$1" ;;
    fuzz_plist) clang++ "${flags[@]}" "$root/tests/fuzz/fuzz_plist.cpp" "${plist_sources[@]}" \
      -lplist-2.0 -lfmt -o "$out/$1" ;;
    fuzz_typedstream) clang++ "${flags[@]}" "$root/tests/fuzz/fuzz_typedstream.cpp" \
      "$src/messages/typedstream.cpp" "$src/util/utf8.cpp" -lfmt -o "$out/$1" ;;
    fuzz_file_record) clang++ "${flags[@]}" "$root/tests/fuzz/fuzz_file_record.cpp" \
      "$src/backup/unlocked_keys.cpp" "$src/backup/keybag.cpp" "$root"/crypto-hot/*.cpp \
      "${plist_sources[@]}" -lplist-2.0 -lcrypto -lfmt -o "$out/$1" ;;
    fuzz_zip) clang++ "${flags[@]}" "$root/tests/fuzz/fuzz_zip.cpp" "$src"/util/zip/*.cpp \
      "$src/util/files.cpp" "$src/util/atomic_file.cpp" "$src/platform/temp_root.cpp" \
      "$src/util/utf8.cpp" "$src/util/encoding.cpp" "$src/platform/folders.cpp" \
      -lz -lbz2 -llzma -lzstd -lfmt -o "$out/$1" ;;
    *) echo "unknown target $1" >&2; exit 2 ;;
  esac
}
max_len() {
  case $1 in fuzz_keybag|fuzz_mbdb) echo 4096 ;; *) echo 1048576 ;; esac
}

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_keybag fuzz_mbdb fuzz_plist fuzz_typedstream fuzz_file_record fuzz_zip)
for target in "${targets[@]}"; do
  build "$target"
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  # Seeds too large to keep in the tree (deep nesting, NSKeyedArchiver records) are written here.
  python3 "$root/tests/fuzz/make_seeds.py" "$target" "$corpus"
  seeds=()
  [ -d "$root/tests/fuzz/seeds/$target" ] && seeds=("$root/tests/fuzz/seeds/$target")
  "$out/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10 \
    -rss_limit_mb=4096 "$corpus" "${seeds[@]}"
done
