// SipHash-1-3 under the zero key against Python's own str/bytes hash (siphash13 since 3.11),
// which PYTHONHASHSEED=0 keys with zeros: an implementation that shares nothing with ours.
#include "util/siphash.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.h"
#include "util/encoding.h"

namespace qv::util {
namespace {

TEST(SipHash, MatchesPythonsSipHash13WithTheZeroKey) {
  const std::vector<std::string> inputs = {
      "\xff",
      "a",
      "abcdefg",
      "abcdefgh",  // one whole word
      "abcdefghi",
      "/home/user/Quillvault Backups/00008110-ABC/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28\xff",
      "\xe6\x97\xa5\xe6\x9c\xac\xef\xbf\xbd\xff",
      std::string(300, 'x'),  // a length above 255 keeps only its low byte
  };
  std::string script = "import sys\nfor h in sys.stdin.read().split():\n"
                       "    print(hash(bytes.fromhex(h)) & (2**64 - 1))\n";
  std::string hex_lines;
  for (const auto& input : inputs) hex_lines += hex_encode(input) + "\n";
  auto python = test::run_process({"/usr/bin/python3", "-c", script}, hex_lines, {"PYTHONHASHSEED=0"});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream expected(python.out);
  for (const auto& input : inputs) {
    std::uint64_t oracle = 0;
    ASSERT_TRUE(expected >> oracle);
    EXPECT_EQ(siphash_1_3(input), oracle) << hex_encode(input);
  }
}

}  // namespace
}  // namespace qv::util
