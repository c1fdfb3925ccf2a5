// The archive locations kept in settings.json: adding, choosing and forgetting them, their free
// space, and the hint that a folder is synchronised by a cloud service.
#include "settings/locations.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/folders.h"
#include "platform/system_tools.h"
#include "settings/default_root.h"
#include "settings/settings.h"
#include "util/files.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Keeps the library's roots as plain text in the settings: readers work on loaded settings, while
// changes run as callbacks inside update(). A folder being added first passes ensure_location, so
// what gets listed is the subfolder created in it, not the folder itself. Whether a root is
// connected is not stored but asked of the file system at each use, so an unplugged drive keeps
// its entry. Backup lookups walk the roots in list order and take the first match.
constexpr const char* kWriteTestName = ".quillvault-write-test";

std::optional<uint64_t> free_space_if_connected(const std::string& root) {
  return is_connected(root) ? free_space(root) : std::nullopt;
}

// Creates or truncates the file and writes the bytes; the OS error text on failure. A link
// planted under the name is refused, never followed to truncate what it points at.
Status<> write_whole_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(util::os_error_text(errno));
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  // The error number is saved before close, which may overwrite errno.
  int error = n < 0 ? errno : 0;
  ::close(fd);
  if (n < 0) return fail(util::os_error_text(error));
  return ok();
}

// Exact text comparison: the same folder spelled differently counts as another item.
bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void append_unique(std::vector<std::string>& list, const std::string& item) {
  if (!contains(list, item)) list.push_back(item);
}

StorageInfo storage_info_of(const std::string& root) {
  return StorageInfo{root, !is_connected(root), free_space_if_connected(root)};
}

// True when `path` lies inside `folder`, compared component by component.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    // Inside /home/a/Documents, the path /home/a/Documents-old is refused although its text begins
    // alike, because the last components differ. The folder itself counts as inside.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Case matters here, so callers pass lowered text and lower-case needles.
bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* n) { return text.find(n) != std::string::npos; });
}

// Called within the update callback, so the check and the change that follows see the same
// settings.
Status<> require_listed(const Settings& s, const std::string& root) {
  if (!contains(s.locations, root)) return fail("That location isn't in the library.");
  return ok();
}

}  // namespace

Json to_json(const LocationInfo& info) {
  Json j = Json::object();
  j["root"] = info.root;
  j["connected"] = info.connected;
  j["is_default"] = info.is_default;
  // Unknown free space has to stay distinct from 0, which would mean a full drive.
  j["free_bytes"] = json::nullable(info.free_bytes);
  return j;
}

Json to_json(const StorageInfo& info) {
  Json j = Json::object();
  j["path"] = info.path;
  j["missing"] = info.missing;
  j["free_bytes"] = json::nullable(info.free_bytes);
  return j;
}

bool is_connected(const std::string& root) {
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined answers false instead of
  // throwing.
  return !root.empty() && fs::is_directory(fs::path(root), ec);
}

// Roots are compared as text, so one that is to be stored must come through this conversion.
std::string root_text(const fs::path& path) { return util::display_path(path); }

std::vector<std::string> all_locations() { return load().locations; }

std::optional<uint64_t> free_space(const std::string& path) { return platform::available_bytes(path); }

Result<fs::path> find_backup_dir(const std::string& udid,
                                 const std::optional<std::string>& timestamp) {
  return find_backup_dir(load(), udid, timestamp);
}

Result<fs::path> find_backup_dir(const Settings& settings, const std::string& udid,
                                 const std::optional<std::string>& timestamp) {
  const std::vector<std::string>& roots = settings.locations;
  std::size_t connected = 0;
  for (const auto& root : roots) {
    if (!is_connected(root)) continue;
    ++connected;
    // For root /mnt/a, udid X and timestamp T this is /mnt/a/archives/X/T; without a timestamp it
    // is /mnt/a/X.
    fs::path candidate = timestamp ? fs::path(root) / "archives" / udid / *timestamp
                                   : fs::path(root) / udid;
    // A snapshot is found only through no link below the location (a linked archives/ or
    // archives/<udid> leads outside it); the live backup folder is taken as it stands.
    std::error_code ec;
    if (timestamp ? util::is_beneath_without_links(root, candidate, S_IFDIR)
                  : fs::is_directory(candidate, ec))
      return candidate;
  }
  // With three roots and two connected, 2 < 3 holds and the backup may be on the absent one, so
  // the answer is "not connected". Only when every root was searched is the backup reported as not
  // found, which is also the result for an empty list.
  if (connected < roots.size()) return fail(kLocationNotConnected);
  return fail("That backup could not be found.");
}

Result<std::string> ensure_location(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::path(dir), ec)) return fail("Not a folder: " + dir);
  // Actually writing a file settles the question where permission bits would not, for instance on
  // a read-only mount. This comes before the subfolder is created, so a refused folder gains none.
  fs::path probe = fs::path(dir) / kWriteTestName;
  auto written = write_whole_file(probe, "ok");
  if (!written) return fail("That location isn't writable: " + written.error());
  // A failed removal is not reported: the next call overwrites ec.
  fs::remove(probe, ec);
  fs::path root = fs::path(dir) / kLocationFolderName;
  // An existing folder is no error here, so adding the same place twice gives the same root.
  fs::create_directories(root, ec);
  if (ec) return fail("Couldn't create the folder: " + ec.message());
  return root_text(root);
}

Result<std::vector<LocationInfo>> list_locations() {
  Settings s = load();
  auto def = effective_default(s);
  std::vector<LocationInfo> out;
  for (const auto& root : s.locations) {
    // Asked once per root, so the flag and the free space in one entry rest on the same answer.
    bool connected = is_connected(root);
    out.push_back(LocationInfo{root, connected, def && *def == root,
                               connected ? free_space(root) : std::nullopt});
  }
  return out;
}

// The folder is tested and created before the settings are touched. An existing default stays; the
// new root becomes the default only when there is none.
Status<> add_location(std::string dir) {
  QV_TRY_ASSIGN(auto root, ensure_location(dir));
  return update([&](Settings& s) {
    append_unique(s.locations, root);
    if (!s.default_location) s.default_location = root;
    return ok();
  });
}

// Unlike add_location, this replaces the default even when one is set. A root already listed keeps
// its place in the list.
Result<StorageInfo> set_storage_dir(std::string dir) {
  QV_TRY_ASSIGN(auto root, ensure_location(dir));
  QV_TRY(update([&](Settings& s) {
    append_unique(s.locations, root);
    s.default_location = root;
    return ok();
  }));
  return storage_info_of(root);
}

Status<> forget_location(std::string root) {
  return update([&](Settings& s) {
    // A root that is not listed is no failure. Only the settings entry goes; the folder and its
    // archives stay on disk.
    std::erase(s.locations, root);
    if (s.default_location == root) {
      s.default_location.reset();
      // With locations A and B and default A, forgetting A makes B the default; forgetting B as
      // well leaves no default.
      if (!s.locations.empty()) s.default_location = s.locations.front();
    }
    return ok();
  });
}

Status<> set_default_location(std::string root) {
  return update([&](Settings& s) -> Status<> {
    QV_TRY(require_listed(s, root));
    s.default_location = root;
    return ok();
  });
}

Status<> set_device_location(std::string udid, std::string root) {
  return update([&](Settings& s) -> Status<> {
    QV_TRY(require_listed(s, root));
    // Replaces an earlier choice for the same device.
    s.device_locations[udid] = root;
    return ok();
  });
}

Status<> clear_device_location(std::string udid) {
  return update([&](Settings& s) {
    // Erasing a device that has no entry changes nothing and still succeeds.
    s.device_locations.erase(udid);
    return ok();
  });
}

Result<Json> list_device_locations() {
  Json out = Json::object();
  for (const auto& [udid, root] : load().device_locations) out[udid] = root;
  return out;
}

Result<std::optional<StorageInfo>> get_storage_info() {
  // A default that is already chosen is reported even when its drive is absent, with missing set,
  // and no other folder is picked in its place.
  if (auto root = effective_default(load())) return std::optional(storage_info_of(*root));
  // This is more than a read: default_root may create a folder and record it as the default.
  auto folder = default_root();
  // Having no location is reported as an empty value, not as an error.
  if (!folder) return std::optional<StorageInfo>{};
  std::error_code ec;
  std::optional<uint64_t> free;
  if (fs::is_directory(*folder, ec)) free = free_space(folder->string());
  return std::optional(StorageInfo{root_text(*folder), false, free});
}

std::optional<std::string> cloud_service_for(const std::string& dir) {
  std::string lower = util::to_lower(dir);
  if (contains_any(lower, {"mobile documents", "com~apple~clouddocs"})) return "iCloud Drive";
  if (contains_any(lower, {"onedrive"})) return "OneDrive";
  if (contains_any(lower, {"dropbox"})) return "Dropbox";
  if (contains_any(lower, {"google drive", "googledrive", "my drive"})) return "Google Drive";
  // The name tests come first because this one has to ask a system tool. Without the sync setting,
  // a path in Documents or Desktop is just a local folder.
  if (!documents_icloud_synced()) return std::nullopt;
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  // Built from the text as given, not the lowered copy, because lies_inside compares components
  // exactly.
  fs::path p(dir);
  if (lies_inside(p, *home / "Documents") || lies_inside(p, *home / "Desktop"))
    return "iCloud Drive (Desktop & Documents syncing)";
  return std::nullopt;
}

Result<std::optional<std::string>> cloud_sync_hint(std::string dir) {
  return cloud_service_for(dir);
}

}  // namespace qv::settings
