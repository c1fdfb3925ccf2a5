#!/usr/bin/env bash
# Fails when a C++ line changed since the include order was settled is not as clang-format
# would write it (.clang-format). Lines nobody touched are left as they are: the tree is not
# mass-reformatted. Fix with: git clang-format BASE (BASE below), then commit.
set -euo pipefail
cd "$(dirname "$0")/.."
base=c82660aded5fe1b74e3a0f14c10e63b55c8dc751
if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "check_format: commit $base is not in this clone (shallow?); fetch the history" >&2
  exit 1
fi
out=$(git clang-format --diff --extensions c,cc,cpp,h,hpp "$base" HEAD -- src tools tests bench crypto-hot)
if grep -q '^diff ' <<<"$out"; then
  echo "$out"
  echo "check_format: the lines above are not formatted; run git clang-format $base" >&2
  exit 1
fi
