/*
 * Checks how invalid UTF-8 is replaced, recognised and located, and how paths with such bytes are
 * displayed. Fixed tables cover the known edge cases, and Python's decoder serves as an
 * independent reference for random bytes. The shared rule is that each maximal subpart of a broken
 * sequence becomes one U+FFFD, while valid text passes unchanged.
 */
#include "util/utf8.h"

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/encoding.h"

namespace qv::util {
namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // In the first case F1 80 80 is a good start that lacks its fourth byte, so three bytes give one
  // replacement; E1 80 and C2 give one each. In the surrogate case A0 may not follow ED, so each
  // byte counts alone.
  const Case cases[] = {
      // The example of the Unicode Standard, Table 3-8.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xC0\xAF", R + R},                  // overlong "/"
      {"\xE0\x80\xAF", R + R + R},          // overlong "/" in three bytes
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"ok\xE2\x82", "ok" + R},  // truncated at the end
      {"\xFF", R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    // Bytes that had to be changed must not be reported as valid.
    EXPECT_FALSE(is_valid_utf8(c.bytes) && c.bytes != c.text);
  }
}

TEST(LossyUtf8, KeepsValidTextUnchanged) {
  // The last two texts sit at the edges: U+10FFFF, and U+D7FF with U+E000 on either side of the
  // surrogates. A genuine U+FFFD is valid too.
  for (std::string text : {"", "plain", "Zo\u00eb \u20ac \U0001F600 \uFFFD", "\xF4\x8F\xBF\xBF",
                           "\xED\x9F\xBF\xEE\x80\x80"}) {
    EXPECT_TRUE(is_valid_utf8(text)) << text;
    EXPECT_EQ(from_utf8_lossy(text), text);
  }
}

// Python's "replace" error handler also replaces maximal subparts: random byte strings rich in
// lead and continuation bytes must decode the same way here and there.
TEST(LossyUtf8, AgreesWithPythonOnRandomBytes) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // The values lie at the borders of the ranges UTF-8 treats differently, such as 9F and A0 after
  // E0 or ED, or C1 and C2 as lead bytes.
  const unsigned char alphabet[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                    0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5,
                                    0xFF};
  std::vector<std::string> inputs;
  std::ostringstream hex_lines;
  for (int n = 0; n < 2000; ++n) {
    std::string bytes;
    // Lengths run from 0 to 8, so some inputs are empty.
    for (int i = 0, len = static_cast<int>(rng() % 9); i < len; ++i)
      bytes.push_back(static_cast<char>(alphabet[rng() % sizeof alphabet]));
    inputs.push_back(bytes);
    hex_lines << hex_encode(bytes) << '\n';
  }
  // Hex keeps raw bytes, newlines among them, out of the line format. Splitting at "\n" and
  // dropping only the last piece keeps the blank lines of empty inputs, so the output stays in
  // step with the inputs.
  auto python = test::run_process(
      {"python3", "-c",
       "import sys\n"
       "for line in sys.stdin.read().split('\\n')[:-1]:\n"
       "  print(bytes.fromhex(line).decode('utf-8','replace').encode('utf-8').hex())"},
      hex_lines.str());
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream expected(python.out);
  for (const auto& bytes : inputs) {
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    EXPECT_EQ(hex_encode(from_utf8_lossy(bytes)), line) << testing::PrintToString(bytes);
  }
}

TEST(LossyUtf8, LocatesTheFirstError) {
  struct Case {
    std::string bytes;
    std::size_t valid_up_to, error_length;
  };
  const std::string eight(8, 'a');
  // An error length of 0 means the text ends inside a sequence that more bytes could complete. In
  // the last case the offset is 7 letters, 3 bytes of euro sign and 8 letters, so 18.
  const Case cases[] = {
      {"ab\xFF", 2, 1}, {"\xE2\x82(", 0, 2}, {"\u00e9\xF0\x9F\x98", 2, 0}, {"\xED\xA0\x80", 0, 1},
      // Around the ASCII runs read eight bytes at a time.
      {"aaaaaaa\xFF" + eight, 7, 1}, {eight + "\xFF", 8, 1}, {eight + "aaaaaaa\xC0", 15, 1},
      {eight + eight + "\xE2\x82", 16, 0}, {"aaaaaaa\u20ac" + eight + "\xC0", 18, 1}};
  for (const auto& c : cases) {
    auto error = find_utf8_error(c.bytes);
    ASSERT_TRUE(error.has_value()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(error->valid_up_to, c.valid_up_to) << testing::PrintToString(c.bytes);
    EXPECT_EQ(error->error_length, c.error_length) << testing::PrintToString(c.bytes);
  }
  EXPECT_FALSE(find_utf8_error("fine \u20ac").has_value());
}

TEST(LossyUtf8, DisplaysPathBytes) {
  EXPECT_EQ(display_path("/backups/Zo\u00eb"), "/backups/Zo\u00eb");
  // A path may hold bytes that are not UTF-8; the display form replaces them.
  EXPECT_EQ(display_path(std::filesystem::path("/b/\xFFx")), "/b/" + R + "x");
}

}  // namespace
}  // namespace qv::util
