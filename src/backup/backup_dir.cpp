// From a backup id to its folder in the connected archive locations.
#include "backup/backup_dir.h"

#include "backup/archive.h"
#include "settings/locations.h"

namespace qv::backup {

// The id is parsed before any lookup, so a malformed one fails with the parser's text and no
// folder is searched. A snapshot and its device's live backup give the same udid and differ only
// in dir: "A1@T2" is looked up with timestamp "T2", "A1" with none.
Result<DeviceBackup> locate_backup(const std::string& id) {
  QV_TRY_ASSIGN(auto parsed, archive::parse_backup_id(id));
  QV_TRY_ASSIGN(auto dir, settings::find_backup_dir(parsed.udid, parsed.timestamp));
  return DeviceBackup{std::move(parsed.udid), std::move(dir)};
}

Result<DeviceBackup> locate_backup(const settings::Settings& settings, const std::string& id) {
  QV_TRY_ASSIGN(auto parsed, archive::parse_backup_id(id));
  QV_TRY_ASSIGN(auto dir, settings::find_backup_dir(settings, parsed.udid, parsed.timestamp));
  return DeviceBackup{std::move(parsed.udid), std::move(dir)};
}

Result<std::filesystem::path> device_backup_dir(const std::string& id) {
  QV_TRY_ASSIGN(DeviceBackup found, locate_backup(id));
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(found.dir);
}

Result<std::filesystem::path> device_backup_dir(const settings::Settings& settings,
                                                const std::string& id) {
  QV_TRY_ASSIGN(DeviceBackup found, locate_backup(settings, id));
  return std::move(found.dir);
}

}  // namespace qv::backup
