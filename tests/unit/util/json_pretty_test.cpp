// The streaming pretty writer against the JSON library's own indented dump: the same documents
// replayed event by event give the same bytes, pieces written at their depth splice exactly.
#include "util/json_pretty.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "util/json.h"

namespace qv::json {
namespace {

// Replays a value into the writer, member by member.
void replay(const Json& v, PrettyWriter& w) {
  // Signed and unsigned integers go to separate calls because one 64-bit type cannot hold both
  // extremes in the documents, INT64_MIN and UINT64_MAX. A floating-point value has no case and
  // would be written as null, so the documents must not hold one.
  switch (v.type()) {
    case Json::value_t::object:
      w.begin_object();
      for (const auto& [k, item] : v.items()) {
        w.key(k);
        replay(item, w);
      }
      w.end_object();
      break;
    case Json::value_t::array:
      w.begin_array();
      for (const auto& item : v) replay(item, w);
      w.end_array();
      break;
    case Json::value_t::string:
      w.string(v.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      w.boolean(v.get<bool>());
      break;
    case Json::value_t::number_unsigned:
      w.unsigned_integer(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_integer:
      w.integer(v.get<std::int64_t>());
      break;
    default:
      w.null();
  }
}

// The loop starts at 0, so the result holds a NUL and must stay a std::string: 32 control bytes,
// then DEL, quote, backslash and slash, 36 bytes in all.
std::string control_characters() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  return s + "\x7f\"\\/";
}

TEST(PrettyWriter, WritesWhatTheLibraryDumps) {
  const std::string strings[] = {
      "",
      control_characters(),
      "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xe4\xbb\x8a\xe6\x97\xa5",  // é, U+2028, emoji,
                                                                             // CJK
      "lone \xff byte",
      "cut \xe2\x82 short",
      "overlong \xc0\xaf and surrogate \xed\xa0\x80",
      "ends in \xf0\x9f\x98",
  };
  Json texts = Json::array();
  for (const auto& s : strings) texts.push_back(s);
  const Json documents[] = {
      Json::object(),
      Json::array(),
      Json("alone"),
      Json(nullptr),
      Json{{"a", Json::array()}, {"b", Json::object()}, {"c", {1, 2}}, {"d", {{"e", nullptr}}}},
      Json{{"min", std::numeric_limits<std::int64_t>::min()},
           {"max", std::numeric_limits<std::uint64_t>::max()},
           {"zero", 0},
           {"flags", {true, false, nullptr}}},
      Json{{"texts", texts}, {control_characters(), "key with controls"}},
      Json::array({Json::array({Json::array({Json::object()})}), Json{{"deep", {{"er", {1}}}}}}),
  };
  for (const auto& doc : documents) {
    std::string out;
    // The writer appends to the caller's string and needs no finishing call: the text is compared
    // as soon as the outermost value is closed.
    PrettyWriter w(out);
    replay(doc, w);
    EXPECT_EQ(out, dump_pretty(doc)) << dump_compact(doc);
  }
}

TEST(PrettyWriter, PiecesWrittenAtTheirDepthSpliceIntoTheWhole) {
  Json element = {{"id", 7}, {"list", {"x", "y"}}, {"empty", Json::array()}};
  Json whole = {{"top", 1}, {"items", {element, element}}};
  std::string piece;
  // An element of "items" sits two containers deep, so the writer starts at depth 2: members are
  // indented by six spaces and the closing brace by four. The first line gets no indent of its
  // own, which is why the splice below puts four spaces before each piece.
  PrettyWriter w(piece, 2);
  replay(element, w);
  std::string spliced =
      "{\n  \"top\": 1,\n  \"items\": [\n    " + piece + ",\n    " + piece + "\n  ]\n}";
  EXPECT_EQ(spliced, dump_pretty(whole));
}

}  // namespace
}  // namespace qv::json
