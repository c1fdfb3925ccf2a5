// The commands of the Messages reader: the chat list, a conversation's messages, the backup
// statistics and an attachment's bytes as a data URL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/key_cache.h"
#include "messages/chats.h"
#include "messages/message_list.h"
#include "messages/stats.h"
#include "platform/asset_scope.h"

namespace qv::messages {

// Each opens the backup by id through backup::open_device, whose failures ("__QV_ENCRYPTED_LOCKED__"
// among them) pass through unchanged. The two lists first grant the web view the storage
// locations and the decrypted scratch folder.
Result<std::vector<ChatSummary>> list_chats(backup::BackupKeys& keys, platform::AssetScope& scope, std::string udid);
// The message list goes back written, as `written_messages_from` gives it.
Result<json::Document> list_messages(backup::BackupKeys& keys, platform::AssetScope& scope,
                                     std::string udid, std::int64_t chat_id);
// For an archive id the counts are also written into an archive.json that lacks them.
Result<BackupStats> backup_stats(backup::BackupKeys& keys, std::string udid);
// The file at `path`, which must lie inside the backup's folder or its work folder, as a data URL.
Result<std::string> read_attachment(backup::BackupKeys& keys, std::string udid, std::string path);

}  // namespace qv::messages
