// From a backup id to its folder: the id read once, the folder looked for in the connected
// archive locations.
#pragma once

#include <filesystem>
#include <string>

#include "settings/settings.h"
#include "util/result.h"

namespace qv::backup {

// A backup id's device and folder: a device udid names its live backup, <udid>@<timestamp> one
// of its snapshots.
struct DeviceBackup {
  std::string udid;
  std::filesystem::path dir;
};

// Reads the id and finds its folder in the connected archive locations. Fails with the id
// parser's or the lookup's text.
Result<DeviceBackup> locate_backup(const std::string& id);
// The same within a settings record the caller has already loaded.
Result<DeviceBackup> locate_backup(const settings::Settings& settings, const std::string& id);

// The folder alone of locate_backup.
Result<std::filesystem::path> device_backup_dir(const std::string& id);
Result<std::filesystem::path> device_backup_dir(const settings::Settings& settings,
                                                const std::string& id);

}  // namespace qv::backup
