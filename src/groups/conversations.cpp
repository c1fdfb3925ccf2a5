// The search behind the group view: which archives are searched, which chats belong to a group,
// and how copies of one conversation found in several archives are merged.
#include "groups/conversations.h"

#include <algorithm>
#include <map>
#include <set>

#include "archives/listing.h"
#include "backup/archive.h"
#include "backup/backup_dir.h"
#include "backup/listing.h"
#include "backup/open_device.h"
#include "backup/reader.h"
#include "groups/store.h"
#include "settings/default_root.h"

namespace qv::groups {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Finds the chats of one group in the backups under a root folder. Only the newest archive of each
// device is opened; its chats are matched against the group, and the matches from all the archives
// are then sorted by last message and reduced to one per identity. A locked archive can be
// reported beside the conversations, while other failures to open or list an archive just skip it,
// so one bad archive doesn't end the search. This text is compared with the error of open_device,
// so the two must agree exactly.
constexpr const char* kLocked = "__QV_ENCRYPTED_LOCKED__";
constexpr const char* kUnnamedLocked = "an encrypted backup";

// Per udid the archive with the greatest created_ms; on equal times the one listed first.
std::vector<backup::archive::ArchiveInfo> newest_per_device(
    std::vector<backup::archive::ArchiveInfo> archives) {
  std::vector<backup::archive::ArchiveInfo> kept;
  std::map<std::string, std::size_t> slot;
  for (auto& a : archives) {
    // kept.size() is the index the archive will take if its udid is new. Indexes stay right when
    // push_back moves the elements of kept, which pointers would not.
    auto [it, fresh] = slot.try_emplace(a.udid, kept.size());
    if (fresh) {
      kept.push_back(std::move(a));
    } else if (a.created_ms > kept[it->second].created_ms) {
      // The newer archive takes over the slot, so a device keeps the place of its first archive.
      // Times 5, 9, 9 for one udid leave the second archive.
      kept[it->second] = std::move(a);
    }
  }
  return kept;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Exact text comparisons: a group chat by its guid only, any other chat by any participant.
bool belongs(const messages::ChatSummary& chat, const Group& group) {
  if (chat.is_group) return contains(group.group_guids, chat.guid);
  return std::any_of(chat.participants.begin(), chat.participants.end(),
                     [&](const std::string& p) { return contains(group.handles, p); });
}

// Needs no keys: the name comes from the backup's info plist, and a missing folder or name gives
// the placeholder.
std::string locked_name(const std::string& id) {
  auto dir = backup::device_backup_dir(id);
  if (!dir) return kUnnamedLocked;
  auto name = backup::read_info_plist(*dir).device_name;
  return name ? *name : kUnnamedLocked;
}

}  // namespace

Json to_json(const GroupConversation& c) {
  Json out = Json::object();
  out["backup_id"] = c.backup_id;
  out["chat"] = messages::to_json(c.chat);
  return out;
}

Json to_json(const LockedBackup& l) {
  Json out = Json::object();
  out["backup_id"] = l.backup_id;
  out["name"] = l.name;
  return out;
}

Json to_json(const GroupConversationsResult& r) {
  Json out = Json::object();
  out["conversations"] = Json::array();
  for (const auto& c : r.conversations) out["conversations"].push_back(to_json(c));
  out["locked"] = Json::array();
  for (const auto& l : r.locked) out["locked"].push_back(to_json(l));
  return out;
}

std::string identity_key(const messages::ChatSummary& chat) {
  // The prefixes keep the key of a group chat from ever equalling that of another chat.
  if (chat.is_group) return "g:" + chat.guid;
  std::vector<std::string> sorted = chat.participants;
  // Sorted so that the order in which an archive lists the participants doesn't matter: b, a and
  // a, b both give "h:a,b".
  std::sort(sorted.begin(), sorted.end());
  std::string key = "h:";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) key += ',';
    key += sorted[i];
  }
  return key;
}

std::vector<GroupConversation> dedupe_by_identity(std::vector<GroupConversation> conversations) {
  // Must run before the filter below, which keeps the first chat of each key and so the most
  // recent copy. Stable, so equal dates keep the order of the archives.
  std::stable_sort(conversations.begin(), conversations.end(),
                   [](const GroupConversation& a, const GroupConversation& b) {
                     const auto& x = a.chat.last_message_date_ms;
                     const auto& y = b.chat.last_message_date_ms;
                     if (x && y) return *x > *y;
                     // Undated chats go last and count as equal among themselves: 5, none, 9
                     // becomes 9, 5, none.
                     return x.has_value() && !y.has_value();
                   });
  std::set<std::string> seen;
  std::vector<GroupConversation> kept;
  for (auto& c : conversations) {
    if (seen.insert(identity_key(c.chat)).second) kept.push_back(std::move(c));
  }
  return kept;
}

GroupConversationsResult group_conversations(backup::BackupKeys& keys, const fs::path& root,
                                             const Group& group) {
  GroupConversationsResult result;
  std::vector<GroupConversation> found;
  for (const auto& archive : newest_per_device(archives::list_archives_in(root))) {
    auto opened = backup::open_device(keys, archive.id);
    if (!opened) {
      // The chats of a locked backup can't be matched, so the group's udids decide whether it is
      // worth reporting; a group without udids reports every locked one.
      bool listed_device = group.device_udids.empty() || contains(group.device_udids, archive.udid);
      if (opened.error() == kLocked && listed_device) {
        result.locked.push_back({archive.id, locked_name(archive.id)});
      }
      continue;
    }
    auto chats = messages::list_chats_from(*opened);
    if (!chats) continue;
    for (auto& chat : *chats) {
      if (belongs(chat, group)) found.push_back({archive.id, std::move(chat)});
    }
  }
  result.conversations = dedupe_by_identity(std::move(found));
  return result;
}

Result<GroupConversationsResult> group_conversations_of(backup::BackupKeys& keys,
                                                        util::ElasticPool& pool,
                                                        const std::string& group_id) {
  GroupsFile file = load_file();
  auto group = std::find_if(file.groups.begin(), file.groups.end(),
                            [&](const Group& g) { return g.id == group_id; });
  // An unknown id gives an empty success, and does so before the root is looked up, so a failing
  // root doesn't matter then.
  if (group == file.groups.end()) return GroupConversationsResult{};
  QV_TRY_ASSIGN(auto root, settings::default_root());
  // The iterator points into the local file, so the task takes its own copy of the group; keys is
  // captured by reference and must outlive the task.
  return util::run_blocking(pool, [&keys, root = std::move(root), copy = *group] {
    return group_conversations(keys, root, copy);
  });
}

}  // namespace qv::groups
