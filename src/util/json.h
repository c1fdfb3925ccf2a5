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
  auto r = read_value<T>(*v);
  if (!r) return fail(std::move(r).error());
  return std::optional<T>{std::move(r).value()};
}

// A field with a value when absent; null is a type failure like any other wrong type.
template <class T>
Result<T> defaulted_field(const Json& object, std::string_view key, T absent) {
  const Json* v = member(object, key);
  if (!v) return absent;
  return read_value<T>(*v);
}

}  // namespace qv::json
