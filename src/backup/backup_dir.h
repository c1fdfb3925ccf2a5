// The backup module: finding, unlocking and opening device backups and archive snapshots.
#pragma once

#include <filesystem>
#include <string>

#include "settings/settings.h"
#include "util/result.h"

namespace qv::backup {

// The folder of a backup id: a device udid names its live backup, <udid>@<timestamp> one of its
// snapshots, looked for in the connected archive locations. Fails with the id parser's or the
// lookup's text.
Result<std::filesystem::path> device_backup_dir(const std::string& id);
// The same within a settings record the caller has already loaded.
Result<std::filesystem::path> device_backup_dir(const settings::Settings& settings,
                                                const std::string& id);

}  // namespace qv::backup
