// The `Group` record and the `GroupsFile` document of groups.json (also the groups entry of an
// archive bundle): one strict reader for both, accepting the object form and the older array
// form, and the indented writer of the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace qv::groups {

struct Group {
  std::string id;
  std::string name;
  std::string color;
  std::string icon;  // "" when none; always written as text
  std::string note;
  std::vector<std::string> handles;      // one-to-one conversations, in the order added
  std::vector<std::string> group_guids;  // group chats, in the order added
  std::vector<std::string> device_udids;
  bool operator==(const Group&) const = default;
};

struct GroupsFile {
  std::vector<Group> groups;
  bool operator==(const GroupsFile&) const = default;
};

// All eight keys in field order.
json::Json to_json(const Group& group);

// A group as an object or as an array of its eight values in field order:
//   {"id":"g1700000000000-0","name":"Family","color":"#f90","icon":"","note":"",
//    "handles":["+15551234567"],"group_guids":[],"device_udids":["00008110-..."]}
//   ["g1700000000000-0","Family","#f90"]            (optional values may be left off)
// Unknown keys are ignored; null `icon`/`note` read as "". Failures: "missing field `id`"
// (and `name`, `color`), "invalid type: ..., expected ..." and, for the array form,
// "invalid length {n}, expected struct Group with 8 elements".
Result<Group> read_group(const json::Json& value);

// {"groups": [Group, ...]}; no `groups` reads as none; also an array whose first element is the
// list ([] reads as none). Any other value fails with "invalid type: ..., expected struct
// GroupsFile".
Result<GroupsFile> read_groups_file(const json::Json& value);

// The strict JSON reader, then read_groups_file.
Result<GroupsFile> parse_groups_file(std::string_view text);

// Indented by two spaces, no newline at the end; no groups give {"groups": []}.
std::string serialize_groups_file(const GroupsFile& file);

// Appends, in order, each of `values` that `into` does not hold yet (a value repeated in
// `values` once). Linear in both sizes: a bundle may list a great many handles.
void append_missing(std::vector<std::string>& into, const std::vector<std::string>& values);

}  // namespace qv::groups

namespace qv::json {
template <>
inline Result<groups::Group> read_value(const Json& v) {
  return groups::read_group(v);
}
}  // namespace qv::json
