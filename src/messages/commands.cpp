// Command handlers: open the backup, run one reader, hand the records back.
#include "messages/commands.h"

#include <cstdint>

#include "backup/archive.h"
#include "backup/listing.h"
#include "backup/open_device.h"
#include "backup/reader.h"
#include "messages/attachment_data.h"
#include "settings/settings.h"
#include "util/files.h"

namespace qv::messages {

// Each command reads settings.json once and finds the backup's folder once.
Result<std::vector<ChatSummary>> list_chats(backup::BackupKeys& keys, platform::AssetScope& scope, std::string udid) {
  settings::Settings settings = settings::load();
  // Granted before the open, so the grant stands even when open_device fails, and from the same
  // settings that the open uses.
  backup::grant_media_scope(scope, settings);
  QV_TRY_ASSIGN(auto backup, backup::open_device(keys, settings, udid));
  return list_chats_from(backup);
}

Result<json::Document> list_messages(backup::BackupKeys& keys, platform::AssetScope& scope,
                                     std::string udid, std::int64_t chat_id) {
  settings::Settings settings = settings::load();
  backup::grant_media_scope(scope, settings);
  QV_TRY_ASSIGN(auto backup, backup::open_device(keys, settings, udid));
  return written_messages_from(backup, chat_id);
}

Result<BackupStats> backup_stats(backup::BackupKeys& keys, std::string udid) {
  QV_TRY_ASSIGN(auto backup, backup::open_device(keys, udid));
  QV_TRY_ASSIGN(auto stats, backup_stats_from(backup));
  // backfill_counts is given a signed count: 2^63 chats would turn negative in the cast, so such a
  // count is returned to the caller but not stored.
  bool fits = stats.chat_count <= static_cast<std::uint64_t>(INT64_MAX);
  auto id = backup::archive::parse_backup_id(udid);
  // An id that does not parse, or parses without a timestamp, skips the write and still gets its
  // statistics.
  if (id && id->timestamp && fits) {
    backup::archive::backfill_counts(udid, static_cast<std::int64_t>(stats.chat_count),
                                     stats.message_count);
  }
  return stats;
}

Result<std::string> read_attachment(backup::BackupKeys& keys, std::string udid, std::string path) {
  QV_TRY_ASSIGN(auto backup, backup::open_device(keys, udid));
  // Only the resolved `file` may be read below; reading `path` itself would bypass the ownership
  // check.
  QV_TRY_ASSIGN(auto file, backup.resolve_owned_attachment(path));
  auto bytes = util::read_file(file);  // no cap: a video is read whole, as the page asks
  if (!bytes) return fail("Unable to read attachment: " + bytes.error());
  // The type comes from the bytes, not the path: a file starting FF D8 FF gives
  // "data:image/jpeg;base64,...", an empty one "data:application/octet-stream;base64,".
  return bytes_to_data_url(*bytes);
}

}  // namespace qv::messages
