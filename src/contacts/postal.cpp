// Postal addresses: part keys, reading the parts of one address, composing the display lines.
#include "contacts/postal.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "util/unicode.h"

namespace qv::contacts {
namespace {

// Turns the key and value rows of a stored postal address into display lines. read_postal_keys
// first learns which key number means which part, from the key table or else from the order of
// this array. read_postal_parts uses that mapping to fill one trimmed text per part, and
// compose_postal_address joins these into street, city and country lines. The mapping holds for
// the whole address book, so it can be read once and passed in for every address.
constexpr std::array<std::pair<std::string_view, PostalPart>, 6> kPartNames{{
    {"Street", PostalPart::Street},
    {"ZIP", PostalPart::PostalCode},
    {"City", PostalPart::City},
    {"CountryCode", PostalPart::CountryCode},
    {"State", PostalPart::State},
    {"Country", PostalPart::CountryName},
}};

PostalKeys numbered_keys() {
  PostalKeys keys;
  for (std::size_t i = 0; i < kPartNames.size(); ++i) {
    // Keys count from 1 in array order: Street is 1, ZIP 2 and Country 6. Reordering kPartNames
    // would change what these fallback numbers mean.
    keys[static_cast<int64_t>(i) + 1] = kPartNames[i].second;
  }
  return keys;
}

std::optional<PostalPart> part_named(std::string_view name) {
  for (const auto& [part_name, part] : kPartNames) {
    if (part_name == name) return part;
  }
  return std::nullopt;
}

// Asking sqlite_master first tells a missing table, which has a fallback, from a real failure:
// preparing a query on a table that does not exist would fail as well.
Result<bool> has_entry_key_table(sqlite::Database& addressbook) {
  QV_TRY_ASSIGN(auto query, addressbook.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' "
                                                "AND name = 'ABMultiValueEntryKey'"));
  bool found = false;
  QV_TRY(sqlite::for_each_row(query, [&](sqlite::RowReader&) { found = true; }));
  return found;
}

// One row of "SELECT ROWID, value FROM ABMultiValueEntryKey WHERE typeof(value) = 'text'".
struct EntryKeyRow {
  int64_t id = 0;
  std::string name;
};

EntryKeyRow read_entry_key_row(sqlite::RowReader& r) { return {r.i64(0), r.text(1)}; }

// One row of "SELECT key, value FROM ABMultiValueEntry WHERE parent_id = ?1".
struct EntryRow {
  int64_t key = 0;
  std::optional<std::string> value;
};

EntryRow read_entry_row(sqlite::RowReader& r) { return {r.i64(0), r.text_or_null(1)}; }

// Returns a reference into the caller's parts, so assigning to the result fills the field.
// CountryName leaves the switch for the final return, which gives every path a value.
std::optional<std::string>& slot(PostalParts& parts, PostalPart part) {
  switch (part) {
    case PostalPart::Street: return parts.street;
    case PostalPart::PostalCode: return parts.postal_code;
    case PostalPart::City: return parts.city;
    case PostalPart::CountryCode: return parts.country_code;
    case PostalPart::State: return parts.state;
    case PostalPart::CountryName: break;
  }
  return parts.country_name;
}

bool is_united_states(const std::string& text) {
  std::string lower = util::to_lower(text);
  return lower == "us" || lower == "usa" || lower == "u.s.a" || lower == "united states";
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "il" -> "IL"; "Cal" and "c1" stay as they are.
std::string state_text(const std::string& state) {
  // The size counts bytes, so the letter check keeps a single two-byte UTF-8 character from
  // passing as a two-letter state.
  if (state.size() == 2 && is_ascii_letter(state[0]) && is_ascii_letter(state[1])) {
    return util::to_upper(state);
  }
  return state;
}

std::optional<std::string> country_line(const PostalParts& parts) {
  const auto& name = parts.country_name;
  const auto& code = parts.country_code;
  if (name) {
    // Either field can mark the United States: the name "Estados Unidos" with code "us" gives
    // "United States". Otherwise the name wins over the code, and "Deutschland" with "de" stays
    // "Deutschland".
    if (is_united_states(*name) || (code && is_united_states(*code))) return "United States";
    return *name;
  }
  // Without a name the code itself is shown, so "de" becomes "DE".
  if (code) return is_united_states(*code) ? "United States" : util::to_upper(*code);
  return std::nullopt;
}

std::optional<std::string> city_line(const PostalParts& parts) {
  std::string region;
  if (parts.state) region = state_text(*parts.state);
  // "il" and "62701" give "IL 62701", and the city "Springfield" makes it "Springfield, IL 62701".
  // The space and the comma appear only between parts that are present.
  if (parts.postal_code) region += (region.empty() ? "" : " ") + *parts.postal_code;
  if (parts.city) return region.empty() ? *parts.city : *parts.city + ", " + region;
  if (!region.empty()) return region;
  return std::nullopt;
}

}  // namespace

Result<PostalKeys> read_postal_keys(sqlite::Database& addressbook) {
  QV_TRY_ASSIGN(bool has_table, has_entry_key_table(addressbook));
  if (!has_table) return numbered_keys();
  // Only a text names a part; a key stored as anything else is no name of one.
  QV_TRY_ASSIGN(auto query, addressbook.prepare("SELECT ROWID, value FROM ABMultiValueEntryKey "
                                                "WHERE typeof(value) = 'text'"));
  PostalKeys keys;
  QV_TRY(sqlite::for_each_row(query, [&](sqlite::RowReader& r) {
    EntryKeyRow row = read_entry_key_row(r);
    // Names outside the six parts get no key, so read_postal_parts later skips the entries that
    // use them.
    if (auto part = part_named(row.name)) keys[row.id] = *part;
  }));
  // A table that names none of the parts says nothing about the keys in use.
  if (keys.empty()) return numbered_keys();
  return keys;
}

Result<PostalParts> read_postal_parts(sqlite::Statement& entries, const PostalKeys& keys,
                                      int64_t multi_value_id) {
  // The caller passes the same statement for each address, so the previous run must be cleared
  // before the new id is bound.
  QV_TRY(entries.reset());
  QV_TRY(entries.bind_i64(1, multi_value_id));
  PostalParts parts;
  std::vector<PostalPart> seen;
  QV_TRY(sqlite::for_each_row(entries, [&](sqlite::RowReader& r) {
    EntryRow row = read_entry_row(r);
    auto part = keys.find(row.key);
    // A row skipped here does not mark its part as seen, so after a NULL a later row can still
    // supply that part.
    if (!r.ok() || !row.value || part == keys.end()) return;
    if (std::find(seen.begin(), seen.end(), part->second) != seen.end()) return;
    // Marked before the blank check: the first value that is not NULL decides. If the city is "  "
    // and then "Paris", the city stays empty.
    seen.push_back(part->second);
    std::string text = util::trim(*row.value);
    // Storing only non-blank text lets the composing functions treat a present part as one worth
    // printing.
    if (!text.empty()) slot(parts, part->second) = std::move(text);
  }));
  return parts;
}

std::optional<std::string> compose_postal_address(const PostalParts& parts) {
  std::string text;
  for (const auto& line : {parts.street, city_line(parts), country_line(parts)}) {
    if (!line) continue;
    // The break goes in only after earlier text, so a missing street or city leaves no empty line.
    if (!text.empty()) text += '\n';
    text += *line;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace qv::contacts
