// A group's conversations across devices: the newest archive snapshot of every device in one
// storage location is searched for the group's chats, copies of one conversation are merged, and
// the encrypted archives that are still locked are listed instead.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "groups/group.h"
#include "messages/chats.h"
#include "util/elastic_pool.h"
#include "util/json.h"
#include "util/result.h"

namespace qv::backup {
class BackupKeys;
}

namespace qv::groups {

struct GroupConversation {
  std::string backup_id;  // the archive the conversation was found in
  messages::ChatSummary chat;
};

struct LockedBackup {
  std::string backup_id;
  std::string name;  // Info.plist's "Device Name", else "an encrypted backup"
};

struct GroupConversationsResult {
  std::vector<GroupConversation> conversations;  // newest last message first, one per identity
  std::vector<LockedBackup> locked;
};

json::Json to_json(const GroupConversation& c);
json::Json to_json(const LockedBackup& l);
json::Json to_json(const GroupConversationsResult& r);

// "g:{guid}" for a group chat, else "h:" and the participants sorted by bytes, joined by ",".
std::string identity_key(const messages::ChatSummary& chat);

// Sorts by last-message date, newest first and undated last (stable), and keeps the first
// conversation of each identity key.
std::vector<GroupConversation> dedupe_by_identity(std::vector<GroupConversation> conversations);

// Searches the newest archive of each device under `root` (ties: the one listed first) with
// the cached keys and remembered passwords. Archives that fail to open or list are skipped; a
// locked encrypted one is listed when the group names no devices or names its device. Reads
// only; never fails. Runs for seconds on large or encrypted archives: call it off the workers.
GroupConversationsResult group_conversations(backup::BackupKeys& keys,
                                             const std::filesystem::path& root,
                                             const Group& group);

// The command: the group with `group_id` (both lists empty when none), searched in the default
// location on `pool`. Fails with settings::default_root's text or the blocking job's failure.
Result<GroupConversationsResult> group_conversations_of(backup::BackupKeys& keys,
                                                        util::ElasticPool& pool,
                                                        const std::string& group_id);

}  // namespace qv::groups
