// Choosing the default archive location on first need and finding a device's location.
#include "settings/default_root.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/folders.h"
#include "platform/system_tools.h"
#include "settings/locations.h"
#include "settings/settings.h"
#include "util/unicode.h"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;

// The storage folder of an older installation: adopted when it holds anything at all.
std::optional<fs::path> older_installation_folder() {
  auto data = platform::app_data_dir();
  if (!data) return std::nullopt;
  fs::path folder = *data / "backups";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec || it == fs::directory_iterator()) return std::nullopt;
  return folder;
}

// Makes `root` the default; `at_front` puts a newly listed root first instead of last.
fs::path record_as_default(const fs::path& folder, bool at_front) {
  std::string root = root_text(folder);
  (void)update([&](Settings& s) {  // a failed save only means the choice is made again
    if (std::find(s.locations.begin(), s.locations.end(), root) == s.locations.end())
      s.locations.insert(at_front ? s.locations.begin() : s.locations.end(), root);
    s.default_location = root;
    return ok();
  });
  return folder;
}

std::vector<fs::path> candidate_parents() {
  std::vector<fs::path> out;
  if (auto docs = platform::documents_dir()) {
    bool on_onedrive = util::to_lower(root_text(*docs)).find("onedrive") != std::string::npos;
    if (!on_onedrive && !documents_icloud_synced()) out.push_back(*docs);
  }
  if (auto home = platform::home_dir()) out.push_back(*home);
  return out;
}

}  // namespace

Result<fs::path> default_root() {
  if (auto chosen = effective_default(load())) {
    if (is_connected(*chosen)) return fs::path(*chosen);
    return fail(location_unavailable(*chosen));
  }
  if (auto older = older_installation_folder()) return record_as_default(*older, true);
  for (const auto& parent : candidate_parents()) {
    fs::path folder = parent / kLocationFolderName;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec && fs::is_directory(folder, ec)) return record_as_default(folder, false);
  }
  return fail("No archive location chosen yet. Pick a folder for your archives first.");
}

std::string location_unavailable(const std::string& root) {
  return fmt::format("Archive location isn't available: {}. Is the drive connected?", root);
}

Result<fs::path> default_root_for(const std::string& udid) {
  Settings s = load();
  auto entry = s.device_locations.find(udid);
  if (entry == s.device_locations.end()) return default_root();
  if (is_connected(entry->second)) return fs::path(entry->second);
  return fail(fmt::format("This device's backup location isn't available: {}. Is the drive connected?",
                          entry->second));
}

bool documents_icloud_synced() {
  return platform::read_default("com.apple.finder", "FXICloudDriveDocuments") == "1";
}

}  // namespace qv::settings
