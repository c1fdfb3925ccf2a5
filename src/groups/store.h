// groups.json in the application config folder: loading (with the older clients.json read when
// groups.json does not exist), atomic saving under the file's one process-wide lock, and the
// two operations that archive bundles use.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "groups/group.h"
#include "util/result.h"

namespace qv::groups {

// <application config folder>/groups.json, the folder created on every call. Failures:
// "Unable to resolve config dir: {}", "Unable to create config dir: {}".
Result<std::filesystem::path> groups_path();

// The groups; none when the path cannot be had or the file cannot be read or parsed. Only a
// missing groups.json lets clients.json be read instead; clients.json is never written.
GroupsFile load_file();

// Replaces groups.json atomically. A groups.json that would not read is first renamed aside
// ("groups.json.unreadable", then "-2", ...), never overwritten. Failures: the groups_path
// texts, "Unable to write groups: {}".
Status<> save_file(const GroupsFile& file);

// load_file, change, save_file under the file's lock, so concurrent changes never lose one
// another. A change that fails saves nothing and its failure is returned.
Status<> update_file(const std::function<Status<>(GroupsFile&)>& change);

// The whole GroupsFile as groups.json holds it, or none when there are no groups.
std::optional<std::string> all_groups_json();

// Merges `bundle` into `local`: a bundle group joins the first local group with its id, else the
// first whose trimmed name equals its trimmed name with ASCII letters compared without case
// (the local id, name, colour, icon and note stay; missing handles, guids and udids are
// appended in bundle order); otherwise it is appended as it came.
void merge_groups(GroupsFile& local, const GroupsFile& bundle);

// Parses a bundle's groups document ("Bundle's groups.json is invalid: {}") and merges it into
// groups.json, which is saved also when nothing changed.
Status<> merge_from_bundle(std::string_view bytes);

}  // namespace qv::groups
