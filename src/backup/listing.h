// Listing the live device backups of the archive locations, and the small services every
// reader of a backup needs: its property-list facts, media access for the web view, and two
// diagnostic commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/dispatcher.h"
#include "backup/known_backup.h"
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

// The live backups of one location, newest first; never fails.
std::vector<KnownBackup> list_known_backups_in(const std::filesystem::path& root);

// Lets the web view load files from every connected location and the decrypted scratch folder.
void grant_media_scope(app::App& app);
// The same for the locations of a settings record the caller has already loaded.
void grant_media_scope(app::App& app, const settings::Settings& settings);

struct BackupInspection {
  std::string udid;
  std::string backup_path;
  std::string sms_db_path;
  uint64_t sms_db_bytes = 0;
};
json::Json to_json(const BackupInspection& i);

Result<std::vector<KnownBackup>> list_known_backups(app::App& app);
Result<BackupInspection> inspect_backup(app::App& app, std::string udid);
Result<bool> backup_needs_password(app::App& app, std::string udid);

std::vector<app::Command> listing_commands();

}  // namespace qv::backup
