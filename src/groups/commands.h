// The group commands: list, create, update, delete, and putting a conversation into a group (or
// out of all of them). Each loads groups.json, changes it and saves it under the file's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "groups/group.h"
#include "util/result.h"

namespace qv::groups {

// Ids made so far in this run; the next id ends in its value.
extern std::atomic<std::uint64_t> new_id_seq;

// "g{ms since the epoch}-{seq}", unique within a run even within one millisecond.
std::string new_id();

// "Group n" with the smallest n >= 1 that no group's name is exactly.
std::string default_group_name(const std::vector<Group>& groups);

// The groups in file order; never fails.
Result<std::vector<Group>> list_groups();

// Appends a group named `name` trimmed (the default name when blank). Fails with the save text.
Result<Group> create_group(std::string name, std::string color, std::optional<std::string> icon,
                           std::optional<std::string> note);

// Replaces name, colour, icon and note of the group with `group.id`; its lists stay. Failures:
// "A group needs a name." (checked first), "That group no longer exists.", the save text.
Status<> update_group(Group group);

// Drops every group with `id` and saves, also when none had it.
Status<> delete_group(std::string id);

// Takes `handles` and `group_guid` out of every group, then adds them (and `device_udid`) to the
// group `group_id` unless it is none. "That group no longer exists." changes nothing. Returns
// every group after the change.
Result<std::vector<Group>> assign_chat(std::vector<std::string> handles,
                                       std::optional<std::string> group_guid,
                                       std::optional<std::string> group_id,
                                       std::optional<std::string> device_udid);

}  // namespace qv::groups
