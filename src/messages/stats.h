// Backup statistics: how many conversations, messages and attachments a Messages database
// holds, and the span of its message dates.
#pragma once

#include <cstdint>
#include <optional>

#include "util/json.h"
#include "util/result.h"

namespace qv::backup {
class OpenBackup;
}

namespace qv::messages {

struct BackupStats {
  std::uint64_t chat_count = 0;     // entries of the chat list
  std::int64_t message_count = 0;   // messages filed under a chat (live or recoverable), no reactions
  std::int64_t attachment_count = 0;  // attachment links, link-preview payloads left out
  std::optional<std::int64_t> earliest_ms;
  std::optional<std::int64_t> latest_ms;
};

json::Json to_json(const BackupStats& stats);

// The counts of the backup's Messages database; `chat_count` is the length of
// `list_chats_from`. Fails with the text of the chat list, the connection, the schema detection
// or SQLite.
Result<BackupStats> backup_stats_from(const backup::OpenBackup& backup);

}  // namespace qv::messages
