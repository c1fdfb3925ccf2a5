// The shared rules of the Messages readers: dates, text, typedstream bodies, links, reactions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "messages/dates.h"
#include "messages/reactions.h"
#include "messages/text.h"
#include "messages/typedstream.h"

namespace qv::messages {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// Seconds give (raw + 978307200) * 1000; nanoseconds give raw / 1000000 + 978307200000. A raw 0
// means no date in either unit, while a real date may still come out as 0 ms: -978307200 seconds
// is the Unix epoch, so the result has to be an optional.
TEST(DateRule, ConvertsSecondsAndNanosecondsFromTheAppleEpoch) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t raw;
    bool in_seconds;
    optional<std::int64_t> ms;
  };
  // Nanosecond division truncates toward zero: -1500000 ns becomes -1 ms and so 978307199999,
  // where rounding down would give 978307199998. kMax / 1000 seconds survives the multiplication
  // but overflows once the epoch is added. Nanoseconds cannot overflow, as the division comes
  // first, so both extremes yield dates.
  const Case cases[] = {
      {0, true, nullopt},
      {0, false, nullopt},
      {1, true, 978307201000},
      {1, false, 978307200000},
      {-1'500'000, false, 978307199999},
      {699877156000145407, false, 1678184356000},
      {699877156, true, 1678184356000},
      {-978307200, true, 0},
      // Out of the 64-bit range after × 1000 or + the epoch: no date, and no overflow.
      {kMax, true, nullopt},
      {kMin, true, nullopt},
      {kMax / 1000, true, nullopt},
      {kMax, false, kMax / 1'000'000 + 978307200000},
      {kMin, false, kMin / 1'000'000 + 978307200000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apple_date_to_ms(c.raw, c.in_seconds), c.ms) << c.raw << " " << c.in_seconds;
  }
}

// The tail begins right after the class name, which is where the search for the plus sign starts.
string ns_string_then(const string& tail) { return string("\x01\x02NSString", 10) + tail; }

// Only a NULL text column falls back to the body. An empty stored text is still an answer, and so
// is a lone U+FFFC, the attachment placeholder, which comes back unchanged.
TEST(TextRule, StoredTextWinsElseTheBodyElseNothing) {
  const string body = ns_string_then(string("\x01\x94\x84\x01+\x04", 6) + "body");
  EXPECT_EQ(message_text(string(""), body), "");
  EXPECT_EQ(message_text(string("\xEF\xBF\xBC"), body), "\xEF\xBF\xBC");
  EXPECT_EQ(message_text(nullopt, body), "body");
  EXPECT_EQ(message_text(nullopt, string("no class name here")), nullopt);
  EXPECT_EQ(message_text(nullopt, nullopt), nullopt);
}

// The text follows a plus sign and a length. A small byte is the length itself, 0x81 announces a
// 16-bit little-endian length and 0x82 a 32-bit one, so 81 03 00 means 3. The forms 0x80 and 0x83
// are refused, as is a length that is cut short or runs past the end.
TEST(Typedstream, ReadsTheLengthFormsAfterTheLastClassName) {
  const string prefix("\x01\x94\x84\x01+", 5);
  struct Case {
    const char* name;
    string blob;
    optional<string> text;
  };
  // The plus must lie within the 32 bytes after the class name: 31 fillers leave it in the last
  // place, 32 push it out. Length counts stored bytes, before UTF-8 repair, so three bytes with
  // one invalid become five. Literals are split before abc because a is a hex digit.
  const Case cases[] = {
      {"short length", ns_string_then(prefix + "\x03" "abc"), "abc"},
      {"16-bit length", ns_string_then(prefix + string("\x81\x03\x00", 3) + "abc"), "abc"},
      {"32-bit length", ns_string_then(prefix + string("\x82\x03\x00\x00\x00", 5) + "abc"), "abc"},
      {"0x83 form", ns_string_then(prefix + "\x83" "abc"), nullopt},
      {"0x80 form", ns_string_then(prefix + "\x80" "abc"), nullopt},
      {"empty text", ns_string_then(prefix + string("\x00", 1)), ""},
      {"length past the end", ns_string_then(prefix + "\x05" "abc"), nullopt},
      {"16-bit length cut off", ns_string_then(prefix + "\x81\x03"), nullopt},
      {"32-bit length cut off", ns_string_then(prefix + string("\x82\x03\x00\x00", 4)), nullopt},
      {"plus is the last byte", ns_string_then(prefix), nullopt},
      {"no plus in the window", ns_string_then(string(32, 'x') + "+\x03" "abc"), nullopt},
      {"plus as the window's last byte", ns_string_then(string(31, 'x') + "+\x03" "abc"), "abc"},
      {"only the last class name counts",
       ns_string_then(prefix + "\x03" "abc") + ns_string_then(string(40, 'x')), nullopt},
      {"no class name", prefix + "\x03" "abc", nullopt},
      {"shorter than the class name", "NSStrin", nullopt},
      {"class name at the very end", string("xxNSString"), nullopt},
      {"invalid UTF-8 replaced", ns_string_then(prefix + "\x03" "a\xFF" "c"), "a\xEF\xBF\xBD" "c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typedstream::extract_text(c.blob), c.text) << c.name;
  }
}

TEST(LinkTest, FindsSchemesAndWwwIgnoringCaseAndWordBoundaries) {
  struct Case {
    const char* text;
    bool link;
  };
  const Case cases[] = {
      {"Check https://example.com/article?id=1", true},
      {"http://x", true},
      {"WWW.Example.ORG is the site", true},
      {"visithttps://x.example now", true},
      {"HTTPS://LOUD.EXAMPLE", true},
      {"ftp://files.example.com only", false},
      {"www", false},
      {"https:/ almost", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text_has_link(c.text), c.link) << c.text;
}

TEST(Reactions, KindsRemovalsEmojiAndTargets) {
  struct Case {
    optional<std::int64_t> type;
    optional<string> guid;
    optional<string> emoji;
    optional<string> kind;
    bool removal;
    optional<string> emoji_out;
    optional<string> target;
  };
  // Types 2000 to 2007 add a reaction and 3000 to 3007 remove the same kind. The emoji survives
  // only for 2006 and 3006, and an empty one becomes none. The target loses its p: or bp: prefix
  // and, after p:, the part up to the first slash, so p:0/a/b gives a/b.
  const Case cases[] = {
      {2000, "p:0/ABC", "🔥", "loved", false, nullopt, "ABC"},
      {2001, "p:0/ABC", nullopt, "liked", false, nullopt, "ABC"},
      {3001, "p:0/ABC", nullopt, "liked", true, nullopt, "ABC"},
      {2002, "p:2/G", nullopt, "disliked", false, nullopt, "G"},
      {2003, "p:G", nullopt, "laughed", false, nullopt, "G"},
      {2004, "bp:XYZ", nullopt, "emphasized", false, nullopt, "XYZ"},
      {2005, "p:", nullopt, "questioned", false, nullopt, ""},
      {2006, "AB", "🔥", "emoji", false, "🔥", "AB"},
      {2006, "A", "", "emoji", false, nullopt, "A"},
      {3006, "p:0/a/b", "🔥", "emoji", true, "🔥", "a/b"},
      {2007, nullopt, nullopt, "sticker", false, nullopt, nullopt},
      {3007, "bp:", nullopt, "sticker", true, nullopt, ""},
      {1000, "p:0/ABC", nullopt, nullopt, false, nullopt, nullopt},
      {2008, "p:0/ABC", nullopt, nullopt, false, nullopt, nullopt},
      {3008, "p:0/ABC", nullopt, nullopt, false, nullopt, nullopt},
      {1999, "p:0/ABC", nullopt, nullopt, false, nullopt, nullopt},
      {0, "p:0/ABC", nullopt, nullopt, false, nullopt, nullopt},
      {nullopt, "p:0/ABC", nullopt, nullopt, false, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type ? std::to_string(*c.type) : "NULL");
    auto r = reaction_of(c.type, c.guid, c.emoji);
    // Stopping here on a mismatch keeps the dereference of c.kind below valid; rows that expect no
    // reaction then skip the field checks.
    ASSERT_EQ(r.has_value(), c.kind.has_value());
    if (!r) continue;
    EXPECT_EQ(r->kind, *c.kind);
    EXPECT_EQ(r->is_removal, c.removal);
    EXPECT_EQ(r->emoji, c.emoji_out);
    EXPECT_EQ(r->target_message_guid, c.target);
  }
}

TEST(Reactions, JsonKeysInFieldOrder) {
  auto r = reaction_of(2006, string("p:0/G"), string("🔥"));
  ASSERT_TRUE(r);
  json::Writer w;
  write_json(w, *r);
  EXPECT_EQ(w.take(),
            R"({"kind":"emoji","emoji":"🔥","is_removal":false,"target_message_guid":"G"})");
}

}  // namespace
}  // namespace qv::messages
