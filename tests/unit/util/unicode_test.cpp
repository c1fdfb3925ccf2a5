/*
 * Checks case mapping, search in lower-cased text and trimming on UTF-8 strings, mostly through
 * tables of inputs and expected results. The search is held to to_lower: both must give the same
 * answer for each case. Invalid bytes are expected to become U+FFFD before anything else happens.
 */
#include "util/unicode.h"

#include <gtest/gtest.h>

namespace qv::util {
namespace {

TEST(Unicode, MapsCaseFullyInTheRootLocale) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
  };
  // A full mapping can change the length of the text, as when one sharp s becomes "SS". It can
  // also depend on position: only the last sigma of the word takes the final form.
  const Case cases[] = {
      {"Stra\u00dfe", "stra\u00dfe", "STRASSE"},
      {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL"},  // no Turkish dotless rules
      {"I", "i", "I"},
      {"\u03a3\u039f\u03a3", "\u03c3\u03bf\u03c2", "\u03a3\u039f\u03a3"},  // final sigma
      {"\uFB01", "\uFB01", "FI"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
  }
}

TEST(Unicode, LowerContainsAgreesWithToLower) {
  std::string every_ascii, lowered;
  // The expected text is worked out without to_lower, so it can check it. Only A to Z may change.
  for (int c = 0; c < 128; ++c) {
    every_ascii.push_back(static_cast<char>(c));
    lowered.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  EXPECT_EQ(to_lower(every_ascii), lowered);
  struct Case {
    std::string text;
    std::string query;  // lower-cased
    bool found;
  };
  // The query from "[" to "a" covers the characters between "Z" and "a", which a careless shift of
  // case would alter. "İ" lower-cases to "i" and a combining dot, so "xi" is found in "xİ" but
  // "is" is not found in "İs".
  const Case cases[] = {
      {every_ascii, lowered, true},
      {every_ascii, "abc", true},
      {every_ascii, "ABC", false},  // the text is compared lower-cased
      {every_ascii, "[\\]^_`a", true},
      {"Meeting AT 5", "ting at 5", true},
      {"MEETIN", "meeting", false},
      {std::string("x\0Y", 3), std::string("\0y", 2), true},
      {std::string(300, 'A') + "Zz", "azz", true},  // longer than the buffer on the stack
      {"", "a", false},
      {"abc", "", true},
      {"plain", "é", false},
      {"Straße", "straße", true},
      {"K", "k", true},  // KELVIN SIGN lower-cases to ASCII
      {"İstanbul", "i̇s", true},
      {"ΣΟΣ", "σος", true},
      // Non-ASCII text with an ASCII query: the ASCII letters alone decide, except for "k" and
      // a final "i", which U+212A and U+0130 lower-case into.
      {" 45%|████▌     | Please ENTER the PassCode", "passcode", true},
      {"████ PASS-CODE", "passcode", false},
      {"\xff\xfePASSCODE", "passcode", true},
      {"Kelvin ██", "kelvin", true},
      {"xİ ██", "xi", true},
      {"İs ██", "is", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " / " + testing::PrintToString(c.query));
    EXPECT_EQ(to_lower(c.text).find(c.query) != std::string::npos, c.found);
    EXPECT_EQ(lower_contains(c.text, c.query), c.found);
  }
}

TEST(Unicode, TrimsWhiteSpaceOnly) {
  const std::string every_white_space =
      "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
      "\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
  EXPECT_EQ(trim(every_white_space + "a b" + every_white_space), "a b");
  EXPECT_EQ(trim(every_white_space), "");
  // U+200B and U+FEFF are invisible but do not have the White_Space property, so they stay.
  EXPECT_EQ(trim("\u200bx\ufeff"), "\u200bx\ufeff");
  EXPECT_EQ(trim(" \u00e9 "), "\u00e9");
}

TEST(Unicode, ReplacesInvalidInputBeforeMapping) {
  // The literal is split because "\xFFb" would be read as one longer hex escape.
  EXPECT_EQ(to_upper("a\xFF" "b"), "A\uFFFDB");
  EXPECT_EQ(to_lower("\xC3"), "\uFFFD");
  // The cut-off sequence becomes one U+FFFD and does not swallow the space after it, which is
  // still trimmed.
  EXPECT_EQ(trim(" \xE2\x80 "), "\uFFFD");
}

}  // namespace
}  // namespace qv::util
