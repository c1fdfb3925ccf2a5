// Reading and writing `Group` and `GroupsFile`: the same reader serves groups.json, a bundle's
// groups entry and the `group` argument of update_group.
#include "groups/group.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

namespace qv::groups {
namespace {

using json::Json;

// Sizes both the key table of the object form and the positions of the array form. The bare
// indexes 0 to 7 in build_group depend on that same order, so a new field must be added in all of
// these places.
constexpr std::size_t kGroupFields = 8;

// An optional text that reads null like absent.
Result<std::string> text_or_empty(const Json* value) {
  if (!value || value->is_null()) return std::string();
  return json::read_string(*value);
}

// Only an absent list reads as empty here. A JSON null is handed to the list reader, unlike in
// text_or_empty.
Result<std::vector<std::string>> list_or_empty(const Json* value) {
  if (!value) return std::vector<std::string>{};
  return json::read_string_list(*value);
}

// The eight values, each possibly absent, in field order.
Result<Group> build_group(const std::array<const Json*, kGroupFields>& v) {
  static constexpr const char* kRequired[] = {"id", "name", "color"};
  std::array<std::string, 3> required;
  for (std::size_t i = 0; i < 3; ++i) {
    // A null pointer means the key or position was absent. A JSON null is present, so it goes to
    // read_string instead of giving this message. The first gap ends the loop: an object without
    // name and color reports only `name`.
    if (!v[i]) return fail(fmt::format("missing field `{}`", kRequired[i]));
    QV_TRY_ASSIGN(required[i], json::read_string(*v[i]));
  }
  // Filled by position, so reordering the members of Group would put these values in the wrong
  // fields without a compile error.
  Group g{std::move(required[0]), std::move(required[1]), std::move(required[2]), {}, {}, {}, {}, {}};
  QV_TRY_ASSIGN(g.icon, text_or_empty(v[3]));
  QV_TRY_ASSIGN(g.note, text_or_empty(v[4]));
  QV_TRY_ASSIGN(g.handles, list_or_empty(v[5]));
  QV_TRY_ASSIGN(g.group_guids, list_or_empty(v[6]));
  QV_TRY_ASSIGN(g.device_udids, list_or_empty(v[7]));
  return g;
}

}  // namespace

Json to_json(const Group& g) {
  Json out = Json::object();
  out["id"] = g.id;
  out["name"] = g.name;
  out["color"] = g.color;
  out["icon"] = g.icon;
  out["note"] = g.note;
  out["handles"] = g.handles;
  out["group_guids"] = g.group_guids;
  out["device_udids"] = g.device_udids;
  return out;
}

Result<Group> read_group(const Json& value) {
  static constexpr const char* kKeys[kGroupFields] = {
      "id", "name", "color", "icon", "note", "handles", "group_guids", "device_udids"};
  std::array<const Json*, kGroupFields> fields{};
  if (value.is_object()) {
    // The pointers lead into `value`, which must outlive build_group's reading of them.
    for (std::size_t i = 0; i < kGroupFields; ++i) fields[i] = json::member(value, kKeys[i]);
    return build_group(fields);
  }
  if (value.is_array()) {
    // Required values must be there; a longer array is no group.
    if (value.size() < 3 || value.size() > kGroupFields) {
      // The text names 8 although 3 to 8 values are accepted: an array of two gives "invalid
      // length 2, expected struct Group with 8 elements".
      return fail(fmt::format("invalid length {}, expected struct Group with 8 elements",
                              value.size()));
    }
    // Positions past the end keep their null from `fields{}`, so an array of three values reads as
    // a group with empty icon, note and lists.
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    return build_group(fields);
  }
  return fail(json::invalid_type(value, "struct Group"));
}

Result<GroupsFile> read_groups_file(const Json& value) {
  // Stays null when no list was given, which reads as an empty file; a list of the wrong type
  // fails instead.
  const Json* list = nullptr;
  if (value.is_object()) {
    list = json::member(value, "groups");
  } else if (value.is_array()) {
    if (value.size() > 1) {
      return fail(fmt::format("invalid length {}, expected struct GroupsFile with 1 element",
                              value.size()));
    }
    if (!value.empty()) list = &value[0];
  } else {
    return fail(json::invalid_type(value, "struct GroupsFile"));
  }
  GroupsFile file;
  if (!list) return file;
  if (!list->is_array()) return fail(json::invalid_type(*list, "a sequence"));
  for (const Json& item : *list) {
    // One unreadable group fails the whole document, so a caller never gets a shortened list.
    QV_TRY_ASSIGN(Group g, read_group(item));
    file.groups.push_back(std::move(g));
  }
  return file;
}

Result<GroupsFile> parse_groups_file(std::string_view text) {
  QV_TRY_ASSIGN(Json value, json::parse_strict(text));
  return read_groups_file(value);
}

std::string serialize_groups_file(const GroupsFile& file) {
  Json list = Json::array();
  for (const Group& g : file.groups) list.push_back(to_json(g));
  Json out = Json::object();
  out["groups"] = std::move(list);
  return json::dump_pretty(out);
}

void append_missing(std::vector<std::string>& into, const std::vector<std::string>& values) {
  // A few values are compared directly: a set for each of many small groups costs more.
  if (into.size() + values.size() <= 16) {
    for (const auto& v : values) {
      // The search also covers values appended in this loop, which drops repeats within `values`.
      if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
    }
    return;
  }
  // The views point at the strings of `into` and `values`. New values are therefore gathered in
  // `added`: growing `into` during the loop could move its strings and leave views dangling.
  std::unordered_set<std::string_view> held;
  held.reserve(into.size() + values.size());
  held.insert(into.begin(), into.end());
  std::vector<std::string> added;
  for (const auto& v : values) {
    if (held.insert(v).second) added.push_back(v);
  }
  // This may reallocate `into`, so `held` must not be consulted after it.
  into.insert(into.end(), std::make_move_iterator(added.begin()),
              std::make_move_iterator(added.end()));
}

}  // namespace qv::groups
