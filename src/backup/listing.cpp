// The live backups of each location, their property-list facts, and the media scope the web
// view needs to show their files.
#include "backup/listing.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "backup/index.h"
#include "backup/open_device.h"
#include "backup/reader.h"
#include "backup/scratch.h"
#include "settings/locations.h"
#include "util/plist.h"
#include "util/utf8.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

// Scans location folders for device backups and merges the finds with what the index remembers of
// locations that are not connected. A subfolder counts once its property lists and a trial opening
// say so, and each scan of a connected location replaces that location's devices in the index.
// Property-list problems become absent facts, so one damaged file does not end a listing. The
// inspection and password queries go through open_device and the key cache instead, and do report
// errors.
std::optional<plist::Document> read_dict(const fs::path& file) {
  auto doc = plist::read_file(file);
  if (!doc || doc->root().kind() != plist::Kind::Dict) return std::nullopt;
  return std::move(doc).value();
}

std::optional<std::string> string_value(const plist::Document& doc, const char* key) {
  auto v = doc.root().find(key).string();
  return v ? std::optional(*v) : std::nullopt;
}

// Status.plist's "Date" as Unix milliseconds, when it is a date not before 1970.
std::optional<int64_t> last_backup_date_ms(const fs::path& folder) {
  auto doc = read_dict(folder / "Status.plist");
  if (!doc) return std::nullopt;
  auto date = doc->root().find("Date").date();
  if (!date) return std::nullopt;
  return unix_ms_of_date(date->seconds);
}

bool is_device_backup(const fs::path& folder, bool encrypted) {
  // Without keys an encrypted backup cannot open, so its flag is enough to count it. An
  // unencrypted folder has to open, which for a Manifest.mbdb backup means parsing the whole
  // index.
  return OpenBackup::open_with_keys(folder, nullptr).ok() || encrypted;
}

// Allows a folder and, when it differs, its canonical form, each with everything below.
void allow_folder(platform::AssetScope& scope, const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  // The two differ when the path runs through a link, for example. A folder that cannot be
  // resolved is allowed just as given.
  if (!ec && canonical != folder) scope.allow_directory(canonical, true);
  scope.allow_directory(folder, true);
}

}  // namespace

std::optional<int64_t> unix_ms_of_date(double seconds_since_2001) {
  constexpr double kUnixTo2001 = 978307200;
  // Beyond this the milliseconds leave int64_t (and NaN fails every comparison).
  constexpr double kLast = 9223372036854775.0;
  double unix_seconds = seconds_since_2001 + kUnixTo2001;
  // Written as a negated range so that NaN is refused too. An input of -978307200 gives 0 and is
  // kept; anything earlier is refused.
  if (!(unix_seconds >= 0 && unix_seconds < kLast)) return std::nullopt;
  // Seconds and fraction are scaled apart, so the large part is multiplied in exact integers. An
  // input of 0.5 gives 978307200 whole seconds and 500 ms, so 978307200500.
  double whole = std::floor(unix_seconds);
  auto ms = static_cast<int64_t>(std::floor((unix_seconds - whole) * 1000));
  return static_cast<int64_t>(whole) * 1000 + ms;
}

InfoPlistFacts read_info_plist(const fs::path& folder) {
  auto doc = read_dict(folder / "Info.plist");
  if (!doc) return {};
  return {string_value(*doc, "Device Name"), string_value(*doc, "Product Type"),
          string_value(*doc, "Product Version")};
}

bool is_encrypted_backup(const fs::path& folder) {
  auto doc = read_dict(folder / "Manifest.plist");
  if (!doc) return false;
  auto v = doc->root().find("IsEncrypted").boolean();
  return v && *v;
}

// The folder name serves as the udid. A root that cannot be opened gives an empty list, and an
// error while stepping ends the scan with what was found so far.
std::vector<KnownBackup> list_known_backups_in(const fs::path& root) {
  std::vector<KnownBackup> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from the loop's own error code, so an entry that cannot be examined is skipped
    // without ending the scan.
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    std::string name = it->path().filename().string();
    // A hidden folder is none of the device's: a live backup being deleted is moved aside so.
    if (name.starts_with('.') || !util::is_valid_utf8(name)) continue;
    const fs::path& folder = it->path();
    bool encrypted = is_encrypted_backup(folder);
    if (!is_device_backup(folder, encrypted)) continue;
    InfoPlistFacts facts = read_info_plist(folder);
    out.push_back(KnownBackup{name, facts.device_name, facts.product_type, facts.product_version,
                              last_backup_date_ms(folder), encrypted, true});
  }
  sort_known_backups(out);
  return out;
}

void grant_media_scope(platform::AssetScope& scope) { grant_media_scope(scope, settings::load()); }

void grant_media_scope(platform::AssetScope& scope, const settings::Settings& settings) {
  for (const auto& root : settings.locations)
    if (settings::is_connected(root)) allow_folder(scope, root);
  auto scratch = decrypted_scratch_dir();
  if (!scratch) return;
  std::error_code ec;
  // Created before it is allowed, because only an existing folder has a canonical form to allow as
  // well. A failure here still leaves the plain path allowed.
  fs::create_directories(*scratch, ec);
  allow_folder(scope, *scratch);
}

json::Json to_json(const BackupInspection& i) {
  json::Json j = json::Json::object();
  j["udid"] = i.udid;
  j["backup_path"] = i.backup_path;
  j["sms_db_path"] = i.sms_db_path;
  j["sms_db_bytes"] = i.sms_db_bytes;
  return j;
}

// Connected locations are scanned first and remembered ones added after, so a device found live
// wins over its stored record. Among locations of the same kind, the earlier in the settings order
// wins.
Result<std::vector<KnownBackup>> list_known_backups() {
  std::vector<std::string> roots = settings::all_locations();
  std::vector<KnownBackup> result;
  std::set<std::string> seen;
  auto add_unseen = [&](const KnownBackup& b, bool connected) {
    if (!seen.insert(b.udid).second) return;
    result.push_back(b);
    // Stored records were saved by a scan that marked them connected, so the flag is set anew for
    // this listing.
    result.back().connected = connected;
  };
  (void)index::update([&](index::Index& idx) {  // the index is a cache: a failed save is harmless
    std::vector<std::string> unplugged;
    for (const auto& root : roots) {
      if (!settings::is_connected(root)) {
        unplugged.push_back(root);
        continue;
      }
      auto found = list_known_backups_in(root);
      // Replaces the remembered devices even when nothing was found, so a backup that is gone does
      // not come back once the location is unplugged.
      idx.entry(root).devices = found;
      for (const auto& b : found) add_unseen(b, true);
    }
    for (const auto& root : unplugged) {
      auto stored = idx.locations.find(root);
      if (stored == idx.locations.end()) continue;
      for (const auto& b : stored->second.devices) add_unseen(b, false);
    }
  });
  sort_known_backups(result);
  return result;
}

Result<BackupInspection> inspect_backup(BackupKeys& keys, std::string udid,
                                        const DatabaseFile& messages_db) {
  QV_TRY_ASSIGN(OpenBackup backup, open_device(keys, settings::load(), udid));
  // For an encrypted backup this decrypts the database into the work folder, so the path and size
  // reported below are those of the decrypted copy.
  QV_TRY_ASSIGN(auto sms, backup.lookup(messages_db.domain, messages_db.relative_path));
  if (!sms) return fail(std::string(messages_db.missing));
  std::error_code ec;
  auto size = fs::file_size(*sms, ec);
  return BackupInspection{udid, util::display_path(backup.dir()), util::display_path(*sms),
                          ec ? 0 : static_cast<uint64_t>(size)};
}

Result<bool> backup_needs_password(BackupKeys& keys, std::string udid) {
  auto backup = open_device(keys, udid);
  // Only the locked error means a password is needed; other failures are passed on. An encrypted
  // backup that opens with cached keys or a remembered password gives false.
  if (!backup && backup.error() == kEncryptedLocked) return true;
  QV_TRY(std::move(backup));
  return false;
}

}  // namespace qv::backup
