// Snapshot deletion. The udid was checked by the id parser ("archives" refused), so the three
// folders touched are always <location>/archives/<udid>/<timestamp>, <location>/archives/<udid>
// and <location>/<udid>.
#include "archives/delete.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "archives/device_lock.h"
#include "archives/verify.h"
#include "util/files.h"

namespace qv::archives {
namespace fs = std::filesystem;

namespace {

enum class Remaining { None, Some, Unknown };

// Whether a snapshot other than `deleted` is in the device's snapshots folder. Anything that
// cannot be read for sure counts as Unknown, so that a listing error never removes the live
// backup. Hidden entries (folders being built, imported or deleted) are no snapshots.
Remaining other_snapshots(const fs::path& snapshots, const fs::path& deleted) {
  std::error_code ec;
  fs::directory_iterator it(snapshots, ec);
  if (ec) return Remaining::Unknown;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Remaining::Unknown;
    fs::path name = it->path().filename();
    if (name == deleted || name.native().starts_with('.')) continue;
    struct stat st{};
    fs::path record = it->path() / "archive.json";
    if (::stat(record.c_str(), &st) == 0) return Remaining::Some;
    if (errno != ENOENT && errno != ENOTDIR) return Remaining::Unknown;
  }
  return ec ? Remaining::Unknown : Remaining::None;
}

std::string aside_name() {
  return fmt::format("{}{}-{}", kDeletingPrefix, ::getpid(), util::random_name_part());
}

}  // namespace

json::Json to_json(const DeleteArchiveResult& r) {
  return json::Json{{"removed_live_backup", r.removed_live_backup}};
}

Result<DeleteArchiveResult> delete_archive_in(const std::string& id) {
  QV_TRY_ASSIGN(SnapshotPlace place, find_snapshot(id));
  // A build of this device in any process finishes (or fails) before anything is removed.
  QV_TRY_ASSIGN(DeviceLock lock, DeviceLock::acquire(place.udid));

  // Every rename and removal goes through folders opened below the location without following
  // links, so a linked archives/ or archives/<udid> moves or removes nothing outside it.
  fs::path snapshots = place.folder.parent_path();
  fs::path location = snapshots.parent_path().parent_path();
  fs::path snapshots_below = fs::path("archives") / place.udid;
  bool last = other_snapshots(snapshots, place.folder.filename()) == Remaining::None;

  // The live backup goes aside first: a kill before the snapshot follows leaves the snapshot
  // listed, and deleting it again finishes the work.
  std::string live_aside;
  Status<> live_moved = ok();
  struct stat st{};
  if (last && ::lstat((location / place.udid).c_str(), &st) == 0) {
    std::string name = aside_name();
    live_moved = util::rename_beneath(location, place.udid, name);
    if (live_moved) live_aside = name;
  }

  std::string snapshot_aside = aside_name();
  auto moved =
      util::rename_beneath(location, snapshots_below / place.folder.filename(), snapshot_aside);
  if (!moved) {
    // Nothing was deleted: the live backup goes back under its name.
    if (!live_aside.empty()) (void)util::rename_beneath(location, live_aside, place.udid);
    return fail("Couldn't delete the archive: " + moved.error());
  }
  auto removed = util::remove_beneath(location, snapshots_below / snapshot_aside);
  // Emptied before the live backup's longer removal, so that a kill then leaves no device folder.
  // Fails when a leftover is still inside: then it stays.
  if (last && util::is_beneath_without_links(location, snapshots, S_IFDIR))
    (void)::rmdir(snapshots.c_str());
  // The snapshot is gone from every listing: its live backup follows even when some of its files
  // stay aside for the next start.
  auto live_removed = live_aside.empty() ? live_moved : util::remove_beneath(location, live_aside);
  if (!removed) return fail("Couldn't delete the archive: " + removed.error());
  if (!live_removed)
    return fail("Couldn't remove the device's working backup: " + live_removed.error());
  return DeleteArchiveResult{!live_aside.empty()};
}

}  // namespace qv::archives
