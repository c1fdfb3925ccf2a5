// Listing the live device backups of the archive locations, and the small services every
// reader of a backup needs: its property-list facts, media access for the web view, and two
// diagnostic commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/key_cache.h"
#include "backup/known_backup.h"
#include "backup/reader.h"
#include "platform/asset_scope.h"
#include "settings/settings.h"
#include "util/result.h"

namespace qv::backup {

struct InfoPlistFacts {
  std::optional<std::string> device_name;
  std::optional<std::string> product_type;
  std::optional<std::string> product_version;
};

// "Device Name", "Product Type" and "Product Version" of <folder>/Info.plist; each absent when
// missing or not a string, all absent when the file cannot be read.
InfoPlistFacts read_info_plist(const std::filesystem::path& folder);

// "IsEncrypted" of <folder>/Manifest.plist; false when it cannot tell.
bool is_encrypted_backup(const std::filesystem::path& folder);

// A property-list date (seconds since 2001-01-01 UTC) as `last_backup_date_ms`: whole seconds
// since 1970 times 1,000 plus the truncated milliseconds; none before 1970 or past int64_t.
std::optional<int64_t> unix_ms_of_date(double seconds_since_2001);

// The live backups of one location, newest first; never fails.
std::vector<KnownBackup> list_known_backups_in(const std::filesystem::path& root);

// Lets the web view load files from every connected location and the decrypted scratch folder.
void grant_media_scope(platform::AssetScope& scope);
// The same for the locations of a settings record the caller has already loaded.
void grant_media_scope(platform::AssetScope& scope, const settings::Settings& settings);

struct BackupInspection {
  std::string udid;
  std::string backup_path;
  std::string sms_db_path;
  uint64_t sms_db_bytes = 0;
};
json::Json to_json(const BackupInspection& i);

Result<std::vector<KnownBackup>> list_known_backups();
// The backup's folder and its Messages database, whose place the messages module names and
// the caller passes in (`messages_db.missing` when the backup has none).
Result<BackupInspection> inspect_backup(BackupKeys& keys, std::string udid,
                                        const DatabaseFile& messages_db);
Result<bool> backup_needs_password(BackupKeys& keys, std::string udid);

}  // namespace qv::backup
