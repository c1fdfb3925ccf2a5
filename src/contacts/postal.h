// Postal addresses of the address book: the parts stored in ABMultiValueEntry and their
// composition into display lines (street; city, region; country).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/result.h"
#include "util/sqlite.h"

namespace qv::contacts {

enum class PostalPart { Street, PostalCode, City, CountryCode, State, CountryName };

// The parts of one address, each trimmed; an empty text counts as absent.
struct PostalParts {
  std::optional<std::string> street = {};
  std::optional<std::string> postal_code = {};
  std::optional<std::string> city = {};
  std::optional<std::string> country_code = {};
  std::optional<std::string> state = {};
  std::optional<std::string> country_name = {};
};

// ABMultiValueEntry.key -> the part it names. Devices store the key as a row of
// ABMultiValueEntryKey ("Street", "ZIP", "City", "CountryCode", "State", "Country"), so the
// names are read where that table exists; otherwise keys 1 to 6 stand for the parts in the
// order of PostalPart.
using PostalKeys = std::unordered_map<int64_t, PostalPart>;
Result<PostalKeys> read_postal_keys(sqlite::Database& addressbook);

// Reads the parts of one multi-value from a prepared
// "SELECT key, value FROM ABMultiValueEntry WHERE parent_id = ?1"; the first entry of each
// part wins. Fails with SQLite's text.
Result<PostalParts> read_postal_parts(sqlite::Statement& entries, const PostalKeys& keys,
                                      int64_t multi_value_id);

// The display lines joined by "\n", e.g. "1 Main St\nSpringfield, IL 62701\nUnited States";
// none when no line has text.
std::optional<std::string> compose_postal_address(const PostalParts& parts);

}  // namespace qv::contacts
