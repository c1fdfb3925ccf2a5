// From a backup id to its folder in the connected archive locations.
#include "backup/backup_dir.h"

#include "backup/archive.h"
#include "settings/locations.h"

namespace qv::backup {

Result<std::filesystem::path> device_backup_dir(const std::string& id) {
  auto parsed = archive::parse_backup_id(id);
  if (!parsed) return fail(parsed.error());
  return settings::find_backup_dir(parsed->udid, parsed->timestamp);
}

Result<std::filesystem::path> device_backup_dir(const settings::Settings& settings,
                                                const std::string& id) {
  auto parsed = archive::parse_backup_id(id);
  if (!parsed) return fail(parsed.error());
  return settings::find_backup_dir(settings, parsed->udid, parsed->timestamp);
}

}  // namespace qv::backup
