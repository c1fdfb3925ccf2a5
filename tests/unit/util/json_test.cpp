/*
 * Checks JSON reading and writing by feeding literal texts to the strict parser and comparing
 * values, error texts and output bytes. Parsing yields an ordered tree, and typed readers then
 * take fields, integers and string lists from it, each returning a value or a message. The writer
 * tests go the other way, from a tree or from a series of streaming calls to text, and end by
 * reading the streamed text back. The key-count test also compares parse times, so it depends on
 * how the machine behaves while it runs.
 */
#include "util/json.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::json {
namespace {

// Only the duplicate-field cases pin the message. An empty error_part is found at position 0 of
// any text, so the other cases check just that parsing fails.
TEST(StrictJson, RefusesWhatTheLenientParserAccepts) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"b":1,"b":1}})", "duplicate field `b`"},
      {R"({"a":1} x)", ""},
      {R"({"a":1}{})", ""},
      {"", ""},
      {"{\"a\":\"\xff\"}", ""},
      {"[1,]", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(StrictJson, KeepsOrderAndDistinguishesNullFromMissing) {
  auto r = parse_strict(" {\"z\":1,\"a\":null,\"m\":[1,\"x\"]}\n\t ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(dump_compact(*r), R"({"z":1,"a":null,"m":[1,"x"]})");
  // member tells a null value from a missing one by its pointer, while optional_field gives an
  // empty optional for both. The arrow reaches through the Result to that optional, so a failed
  // read is a third outcome, apart from both.
  EXPECT_NE(member(*r, "a"), nullptr);
  EXPECT_EQ(member(*r, "b"), nullptr);
  EXPECT_FALSE(optional_field<std::string>(*r, "a")->has_value());
  EXPECT_FALSE(optional_field<std::string>(*r, "b")->has_value());
  EXPECT_EQ(required_field<std::string>(*r, "b").error(), "missing field `b`");
}

// Many keys: order kept, the repeat still found, and the cost grows with the size, not its
// square (a tenfold object may not take fifty times as long).
TEST(StrictJson, ManyKeysKeepTheirOrderAtLinearCost) {
  // Key numbers fall while values rise: for n = 3 the text is {"k3":0,"k2":1,"k1":2}. A container
  // that sorted its keys would therefore not begin with k200000, and k1, written last, must hold n
  // - 1 = 199999.
  auto object_of = [](int n) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(n - i) + "\":" + std::to_string(i);
    return text + "}";
  };
  auto seconds = [](const std::string& text) {
    auto start = std::chrono::steady_clock::now();
    auto r = parse_strict(text);
    EXPECT_TRUE(r.ok());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::string small = object_of(20000), large = object_of(200000);
  double small_s = seconds(small), large_s = seconds(large);
  // With ten times the keys, linear work takes about 10 times as long and quadratic work about 100
  // times. The factor 50 lies between them and leaves room for timing noise.
  EXPECT_LT(large_s, 50 * small_s) << small_s << " s for 20k keys, " << large_s << " s for 200k";
  auto r = parse_strict(large);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 200000u);
  EXPECT_EQ(r->begin().key(), "k200000");
  EXPECT_EQ(member(*r, "k1")->get<int>(), 199999);
  // The closing brace becomes a comma and one more member is appended, so the repeated k7 arrives
  // after 200,000 distinct keys. The tree in r was checked before this change to the text.
  large.back() = ',';
  EXPECT_EQ(parse_strict(large + "\"k7\":0}").error(), "duplicate field `k7`");
}

TEST(StrictJson, RefusesDeepNesting) {
  // The limit itself is not pinned: 100 levels must parse and 200 must fail, so it may move
  // between the two without breaking this test.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(parse_strict(deep).ok());
  std::string fine(100, '[');
  fine += std::string(100, ']');
  EXPECT_TRUE(parse_strict(fine).ok());
}

TEST(StrictJson, IntegerReadsCheckTypeAndRange) {
  struct Case {
    const char* text;
    bool i64_ok;
    int64_t value;
    const char* error;
  };
  // The fourth text is INT64_MAX + 1. It still parses, as an unsigned number, so the reader has to
  // check the range; a plain cast would wrap to a negative value. 1.0 is refused although it is
  // whole, because the stored type decides.
  const Case cases[] = {
      {"5", true, 5, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"9223372036854775808", false, 0, "invalid value: integer `9223372036854775808`, expected i64"},
      {"1.0", false, 0, "invalid type: floating point `1.0`, expected i64"},
      {"\"12\"", false, 0, "invalid type: string \"12\", expected i64"},
      {"null", false, 0, "invalid type: null, expected i64"},
      {"true", false, 0, "invalid type: boolean `true`, expected i64"},
      {"[]", false, 0, "invalid type: sequence, expected i64"},
      {"{}", false, 0, "invalid type: map, expected i64"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    auto r = read_i64(*v);
    ASSERT_EQ(r.ok(), c.i64_ok) << c.text;
    if (c.i64_ok)
      EXPECT_EQ(*r, c.value);
    else
      EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(read_u64(*parse_strict("-1")).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(*read_u64(*parse_strict("18446744073709551615")), UINT64_MAX);
}

TEST(StrictJson, StringListReadsEveryElement) {
  EXPECT_EQ(*read_string_list(*parse_strict(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_string_list(*parse_strict(R"(["a",1])")).error(),
            "invalid type: integer `1`, expected a string");
}

TEST(JsonWriters, NeverThrowAndUseTheFileLayout) {
  Json v = Json::object();
  v["locations"] = Json::array();
  v["name"] = std::string("bad \xff byte / é");
  v["m"] = Json::object();
  // The single byte FF becomes U+FFFD (EF BF BD), while the valid é and the slash pass through
  // unescaped. Members keep insertion order, and empty containers stay on one line even in the
  // indented form.
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"locations\": [],\n  \"name\": \"bad \xEF\xBF\xBD byte / \xC3\xA9\",\n  \"m\": {}\n}");
  EXPECT_EQ(dump_compact(v), "{\"locations\":[],\"name\":\"bad \xEF\xBF\xBD byte / \xC3\xA9\",\"m\":{}}");
  Json ctl = std::string("a\"\\\x01\n");
  EXPECT_EQ(dump_compact(ctl), "\"a\\\"\\\\\\u0001\\n\"");
}

// The streaming writer against nlohmann's own serializer of the same values: every string the
// escaping treats specially, text that is not UTF-8, the integer extremes, empty and nested
// containers.
TEST(JsonWriters, TheStreamingWriterWritesWhatTheTreeDumps) {
  // The string with a NUL needs its length of 12 spelled out, since the constructor would
  // otherwise stop at the NUL after four characters.
  const std::vector<std::string> strings = {"",
                                            "plain",
                                            "quote \" and \\ backslash",
                                            std::string("nul \0 inside", 12),
                                            "\x01\x08\x09\x0a\x0b\x0c\x0d\x1f",
                                            "\x7f del",
                                            "é ☕ 😀 \xe2\x80\xa8",
                                            "bad \xff byte",
                                            "cut \xe2\x82",
                                            "\xc0\xaf overlong",
                                            "/ slash"};
  const std::vector<std::int64_t> integers = {0, -1, 1, INT64_MIN, INT64_MAX, 978307200000};
  Writer w;
  // The tree is built in step with the streaming calls. A value added to one must be added to the
  // other at the same place, or the final comparison fails.
  Json tree = Json::array();
  w.begin_array();
  for (const auto& text : strings) {
    w.begin_object();
    w.key(text);
    w.string(text);
    w.key("again");
    w.nullable_string(text);
    w.end_object();
    tree.push_back(Json{{text, text}, {"again", text}});
  }
  for (std::int64_t n : integers) {
    w.integer(n);
    w.nullable_integer(n);
    tree.push_back(n);
    tree.push_back(n);
  }
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  w.nullable_string(std::nullopt);
  w.nullable_integer(std::nullopt);
  w.boolean(true);
  w.boolean(false);
  w.end_array();
  // The seven elements mirror the calls above in order. The three nulls come from three different
  // calls: null itself, and the string and integer variants given nullopt.
  tree.push_back(Json{Json::object(), Json::array(), nullptr, nullptr, nullptr, true, false});
  w.end_array();
  std::string written = w.take();
  EXPECT_EQ(written, tree.dump(-1, ' ', false, Json::error_handler_t::replace));
  // A written document travels as its text, and reads back as the tree.
  Document document = Document::written(written);
  // The writer has already replaced the bytes that were not UTF-8, so the text is valid here and
  // reading it back loses nothing.
  EXPECT_EQ(dump_compact(document), written);
  EXPECT_EQ(dump_compact(document.tree()), written);
}

}  // namespace
}  // namespace qv::json
