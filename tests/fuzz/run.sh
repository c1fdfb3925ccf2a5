#!/usr/bin/env bash
# Builds the keybag, Manifest.mbdb and zip reader fuzz targets with clang's libFuzzer (ASan + UBSan) and runs
# each for SECONDS (default 60). Run on demand; it needs clang, which setup.sh does not install.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QV_FUZZ_DIR:-$root/build-fuzz}
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src" -I"$root/crypto-hot/include")
clang++ "${flags[@]}" "$root/tests/fuzz/fuzz_keybag.cpp" "$root/src/backup/keybag.cpp" \
  "$root"/crypto-hot/*.cpp -lcrypto -o "$out/fuzz_keybag"
clang++ "${flags[@]}" "$root/tests/fuzz/fuzz_mbdb.cpp" "$root/src/backup/mbdb.cpp" \
  "$root/src/util/utf8.cpp" "$root/src/util/encoding.cpp" -lcrypto -lfmt -o "$out/fuzz_mbdb"
clang++ "${flags[@]}" "$root/tests/fuzz/fuzz_zip.cpp" "$root"/src/util/zip/*.cpp "$root/src/util/files.cpp" \
  "$root/src/util/atomic_file.cpp" "$root/src/util/temp_root.cpp" "$root/src/util/utf8.cpp" \
  "$root/src/util/encoding.cpp" "$root/src/platform/folders.cpp" \
  -lz -lbz2 -llzma -lzstd -lfmt -o "$out/fuzz_zip"
for target in ${QV_FUZZ_TARGETS:-fuzz_keybag fuzz_mbdb fuzz_zip}; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  "$out/$target" -max_total_time="$seconds" -max_len=4096 "$corpus" "$root/tests/fuzz/seeds/$target"
done
