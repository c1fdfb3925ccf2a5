// The project's JSON: one strict reader (duplicate keys refused, trailing text refused, integer
// types and ranges checked) and writers that never throw. Values keep their key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

// json.cpp instantiates the value type once; other units only refer to it, instead of each
// compiling its members again.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace qv::json {

using Json = nlohmann::ordered_json;

// Parses exactly one JSON value followed only by white space. An object that names a key twice
// fails with "duplicate field `{key}`"; nesting deeper than 128 levels fails.
Result<Json> parse_strict(std::string_view text);

// Compact text (no spaces), as command results travel. Invalid UTF-8 inside strings is replaced
// by U+FFFD instead of throwing.
std::string dump_compact(const Json& value);

// `text` as a JSON string, quotes included, escaped as dump_compact escapes it (both writers
// below use it; text that is not UTF-8 takes the JSON library's own replacement).
void append_string(std::string& out, std::string_view text);

// Compact JSON written as it goes, with no tree built first: for a long answer (a message
// list), where building the tree costs more than reading the rows. Its text is byte for byte what
// dump_compact gives for the same values. Members and elements follow one another; the writer
// puts the commas and does not check the nesting.
class Writer {
 public:
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void string(std::string_view text);
  void integer(std::int64_t value);
  void boolean(bool value);
  void null();
  void nullable_string(const std::optional<std::string>& text) {
    if (!text) return null();
    string(*text);
  }
  void nullable_integer(const std::optional<std::int64_t>& value) {
    if (!value) return null();
    integer(*value);
  }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  void open(char bracket);
  void close(char bracket);
  void separate();

  std::string out_;
  bool after_value_ = false;
};

// A value as it travels to the page: a tree, or the compact text that a Writer made of it, so
// that a long answer is never built as a tree.
class Document {
 public:
  Document(Json tree) : tree_(std::move(tree)) {}  // NOLINT: every tree is a document
  static Document written(std::string compact_text);

  bool is_written() const { return written_; }
  // The value as a tree (a written text parsed again, for the few readers that want one).
  Json tree() const&;
  Json tree() &&;
  // Appends dump_compact of the value.
  void append_compact(std::string& out) const;
  // dump_compact of the value; a written text is moved out, not copied.
  std::string compact() &&;

  friend bool operator==(const Document& a, const Document& b) { return a.tree() == b.tree(); }

 private:
  Json tree_;
  std::string text_;  // the compact text, when written_
  bool written_ = false;
};

std::string dump_compact(const Document& value);

// Indented by two spaces per level, one member or element per line, "[]" and "{}" when empty,
// no newline at the end: the layout of the program's own files.
std::string dump_pretty(const Json& value);

// How a value is named in a type failure: `string "12"`, `integer `5``, `floating point `1.5``,
// `boolean `true``, `null`, `map`, `sequence`.
std::string describe(const Json& value);

// "invalid type: {describe(value)}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);

// Readers of one value. Each fails with the invalid-type (or invalid-value, for an integer out of
// range) text when the value has another JSON type; none converts between types.
Result<std::string> read_string(const Json& value);
Result<int64_t> read_i64(const Json& value);
Result<uint64_t> read_u64(const Json& value);
Result<bool> read_bool(const Json& value);
Result<std::vector<std::string>> read_string_list(const Json& value);

// An optional field as records write it: its value, or null when absent.
template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The member `key` of an object, or nullptr when the object has none (or is not an object).
const Json* member(const Json& object, std::string_view key);

template <class T>
Result<T> read_value(const Json& value);
template <> inline Result<std::string> read_value(const Json& v) { return read_string(v); }
template <> inline Result<int64_t> read_value(const Json& v) { return read_i64(v); }
template <> inline Result<uint64_t> read_value(const Json& v) { return read_u64(v); }
template <> inline Result<bool> read_value(const Json& v) { return read_bool(v); }
template <> inline Result<std::vector<std::string>> read_value(const Json& v) {
  return read_string_list(v);
}

// A required field of a record: absent fails with "missing field `{key}`"; null is a type
// failure like any other wrong type.
template <class T>
Result<T> required_field(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return fail("missing field `" + std::string(key) + "`");
  return read_value<T>(*v);
}

// An optional field: absent or null read as no value.
template <class T>
Result<std::optional<T>> optional_field(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) return std::optional<T>{};
  QV_TRY_ASSIGN(auto r, read_value<T>(*v));
  return std::optional<T>{std::move(r)};
}

// A field with a value when absent; null is a type failure like any other wrong type.
template <class T>
Result<T> defaulted_field(const Json& object, std::string_view key, T absent) {
  const Json* v = member(object, key);
  if (!v) return absent;
  return read_value<T>(*v);
}

}  // namespace qv::json
