// The group commands over groups.json.
#include "groups/commands.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "groups/store.h"
#include "util/unicode.h"

namespace qv::groups {

// Edits the stored groups by passing callbacks to update_file, each of which changes the
// GroupsFile it is given in place, while plain listing reads through load_file. Groups are looked
// up by id with find_group, and a callback that finds no match returns a failure instead of
// success. A new group draws its id from new_id, whose counter is shared by the whole process and
// atomic, so that concurrent callers get different numbers.
std::atomic<std::uint64_t> new_id_seq{0};

namespace {

constexpr const char* kGroupGone = "That group no longer exists.";

// The result points into file.groups, so it holds only until that vector gains or loses elements;
// null when no group has the id.
Group* find_group(GroupsFile& file, const std::string& id) {
  auto it = std::find_if(file.groups.begin(), file.groups.end(),
                         [&](const Group& g) { return g.id == id; });
  return it == file.groups.end() ? nullptr : &*it;
}

}  // namespace

std::string new_id() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::uint64_t seq = new_id_seq.fetch_add(1);
  // A clock set before 1970 gives a negative count, written as 0; the sequence number still keeps
  // such ids apart, as in g0-0 and g0-1.
  return fmt::format("g{}-{}", ms < 0 ? 0 : ms, seq);
}

std::string default_group_name(const std::vector<Group>& groups) {
  // Ends at n = groups.size() + 1 at the latest, since the groups can't take more names than there
  // are groups. With "Group 1" and "Group 3" taken, the result is "Group 2".
  for (std::uint64_t n = 1;; ++n) {
    std::string name = fmt::format("Group {}", n);
    bool taken = std::any_of(groups.begin(), groups.end(),
                             [&](const Group& g) { return g.name == name; });
    if (!taken) return name;
  }
}

Result<std::vector<Group>> list_groups() { return load_file().groups; }

Result<Group> create_group(std::string name, std::string color, std::optional<std::string> icon,
                           std::optional<std::string> note) {
  Group created;
  QV_TRY(update_file([&](GroupsFile& file) {
    std::string trimmed = util::trim(name);
    created.id = new_id();
    // The default name is picked from the same loaded list that the group is appended to below, so
    // it can't clash with a name in that list.
    created.name = trimmed.empty() ? default_group_name(file.groups) : std::move(trimmed);
    created.color = color;
    created.icon = icon.value_or("");
    created.note = note.value_or("");
    file.groups.push_back(created);
    return ok();
  }));
  return created;
}

Status<> update_group(Group group) {
  std::string name = util::trim(group.name);
  if (name.empty()) return fail("A group needs a name.");
  return update_file([&](GroupsFile& file) -> Status<> {
    Group* stored = find_group(file, group.id);
    if (!stored) return fail(kGroupGone);
    stored->name = std::move(name);
    stored->color = std::move(group.color);
    stored->icon = std::move(group.icon);
    stored->note = std::move(group.note);
    return ok();
  });
}

Status<> delete_group(std::string id) {
  return update_file([&](GroupsFile& file) {
    std::erase_if(file.groups, [&](const Group& g) { return g.id == id; });
    return ok();
  });
}

Result<std::vector<Group>> assign_chat(std::vector<std::string> handles,
                                       std::optional<std::string> group_guid,
                                       std::optional<std::string> group_id,
                                       std::optional<std::string> device_udid) {
  std::vector<Group> after;
  QV_TRY(update_file([&](GroupsFile& file) -> Status<> {
    // Once for every group: a chat may bring many handles.
    std::unordered_set<std::string_view> moving(handles.begin(), handles.end());
    for (Group& g : file.groups) {
      // The set holds views into handles, so handles must stay unchanged for as long as the set is
      // used.
      std::erase_if(g.handles, [&](const std::string& h) { return moving.count(h) != 0; });
      if (group_guid) std::erase(g.group_guids, *group_guid);
    }
    if (group_id) {
      Group* target = find_group(file, *group_id);
      // The loop has already edited the loaded groups here, so this must be returned as a failure
      // and not as success.
      if (!target) return fail(kGroupGone);
      append_missing(target->handles, handles);
      if (group_guid) append_missing(target->group_guids, {*group_guid});
      if (device_udid) append_missing(target->device_udids, {*device_udid});
    }
    // Copied inside the callback, so the caller gets the list as this call left it, without a
    // second load that might show a later change.
    after = file.groups;
    return ok();
  }));
  return after;
}

}  // namespace qv::groups
