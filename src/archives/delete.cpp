// Snapshot deletion. The udid was checked by the id parser ("archives" refused), so the three
// folders touched are always <location>/archives/<udid>/<timestamp>, <location>/archives/<udid>
// and <location>/<udid>.
#include "archives/delete.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "archives/device_lock.h"
#include "archives/verify.h"
#include "util/files.h"

namespace qv::archives {
namespace fs = std::filesystem;

namespace {

enum class Remaining { None, Some, Unknown };

// Whether another snapshot remains in the device's snapshots folder. Anything that cannot be
// read for sure counts as Unknown, so that a listing error never removes the live backup.
Remaining other_snapshots(const fs::path& snapshots) {
  std::error_code ec;
  fs::directory_iterator it(snapshots, ec);
  if (ec) return Remaining::Unknown;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Remaining::Unknown;
    struct stat st{};
    fs::path record = it->path() / "archive.json";
    if (::stat(record.c_str(), &st) == 0) return Remaining::Some;
    if (errno != ENOENT && errno != ENOTDIR) return Remaining::Unknown;
  }
  return ec ? Remaining::Unknown : Remaining::None;
}

}  // namespace

json::Json to_json(const DeleteArchiveResult& r) {
  return json::Json{{"removed_live_backup", r.removed_live_backup}};
}

Result<DeleteArchiveResult> delete_archive_in(const std::string& id) {
  QV_TRY_ASSIGN(SnapshotPlace place, find_snapshot(id));
  // A build of this device in any process finishes (or fails) before anything is removed.
  QV_TRY_ASSIGN(DeviceLock lock, DeviceLock::acquire(place.udid));

  // Every removal goes through folders opened below the location without following links, so
  // a linked archives/ or archives/<udid> removes nothing outside it.
  fs::path snapshots = place.folder.parent_path();
  fs::path location = snapshots.parent_path().parent_path();
  fs::path snapshots_below = fs::path("archives") / place.udid;
  auto removed = util::remove_beneath(location, snapshots_below / place.folder.filename());
  if (!removed) return fail("Couldn't delete the archive: " + removed.error());

  DeleteArchiveResult result;
  if (other_snapshots(snapshots) != Remaining::None) return result;

  fs::path live = location / place.udid;
  struct stat st{};
  if (::lstat(live.c_str(), &st) == 0) {
    auto live_removed = util::remove_beneath(location, place.udid);
    if (!live_removed)
      return fail("Couldn't remove the device's working backup: " + live_removed.error());
    result.removed_live_backup = true;
  }
  // Fails when a leftover is still inside: then it stays.
  if (util::is_beneath_without_links(location, snapshots, S_IFDIR)) (void)::rmdir(snapshots.c_str());
  return result;
}

}  // namespace qv::archives
