// Archive locations: the operations and commands on the list kept in settings.json, and the
// lookups other modules use (the roots, free space, a backup's folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "util/json.h"
#include "util/result.h"

namespace qv::settings {

struct LocationInfo {
  std::string root;
  bool connected = false;
  bool is_default = false;
  std::optional<uint64_t> free_bytes;
};

struct StorageInfo {
  std::string path;
  bool missing = false;
  std::optional<uint64_t> free_bytes;
};

json::Json to_json(const LocationInfo& info);
json::Json to_json(const StorageInfo& info);

// A root is connected when it names an existing directory now (links followed).
bool is_connected(const std::string& root);

// The failure of work on a backup or snapshot whose location is not connected.
inline constexpr const char* kLocationNotConnected =
    "That backup is on a location that isn't connected.";

// The text form of a path that becomes a root: invalid UTF-8 replaced by U+FFFD.
std::string root_text(const std::filesystem::path& path);

std::vector<std::string> all_locations();

// Bytes available to unprivileged users on the volume holding `path`; none when it cannot tell.
std::optional<uint64_t> free_space(const std::string& path);

// The live backup folder of `udid`, or with a timestamp its snapshot folder, in the first
// connected location that has it. Failures: "That backup is on a location that isn't
// connected." (some location unplugged) or "That backup could not be found.".
Result<std::filesystem::path> find_backup_dir(const std::string& udid,
                                              const std::optional<std::string>& timestamp);
// The same within the locations of a settings record the caller has already loaded.
Result<std::filesystem::path> find_backup_dir(const Settings& settings, const std::string& udid,
                                              const std::optional<std::string>& timestamp);

// Checks a folder the user chose (exists, writable) and returns <dir>/Quillvault Backups,
// created.
Result<std::string> ensure_location(const std::string& dir);

Result<std::vector<LocationInfo>> list_locations();
Status<> add_location(std::string dir);
Result<StorageInfo> set_storage_dir(std::string dir);
Status<> forget_location(std::string root);
Status<> set_default_location(std::string root);
Status<> set_device_location(std::string udid, std::string root);
Status<> clear_device_location(std::string udid);
Result<json::Json> list_device_locations();
Result<std::optional<StorageInfo>> get_storage_info();
Result<std::optional<std::string>> cloud_sync_hint(std::string dir);

// Which cloud service would synchronise `dir`, by the rules of the hint table; the Desktop and
// Documents probe runs only when no name matched.
std::optional<std::string> cloud_service_for(const std::string& dir);

}  // namespace qv::settings
