// The default archive location, chosen on first need (an older installation's folder, else
// "Quillvault Backups" in Documents or home), and the location of one device.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace qv::settings {

// The folder a created default location gets, inside Documents or home.
inline constexpr const char* kLocationFolderName = "Quillvault Backups";

// The default location, chosen on first need. Fails with location_unavailable when the chosen
// one is not connected.
Result<std::filesystem::path> default_root();
// "Archive location isn't available: {root}. Is the drive connected?"
std::string location_unavailable(const std::string& root);
Result<std::filesystem::path> default_root_for(const std::string& udid);

// Whether the Desktop and Documents folders are synchronised to iCloud Drive, asked of the
// system's `defaults` tool (found on the search path); false whenever the tool cannot tell.
bool documents_icloud_synced();

}  // namespace qv::settings
