// Opening a backup by id through the key cache, and the work folders that go with forgetting
// a device's keys.
#include "backup/open_device.h"

#include <vector>

#include "backup/backup_dir.h"
#include "backup/work_folder.h"
#include "settings/default_root.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

// Finds a backup's folder from its id and hands the work to the key cache, which opens, unlocks or
// forgets. The two functions that discard keys also delete decrypted work folders, in that order:
// cache first, then disk. That cleanup covers the default location only and ends quietly when
// there is none.
void delete_work_dir_of(const fs::path& folder) {
  if (auto work = reader::work_dir_for(folder)) reader::delete_work_dir(*work);
}

}  // namespace

Result<OpenBackup> open_device(BackupKeys& cache, const std::string& id) {
  return open_device(cache, settings::load(), id);
}

Result<OpenBackup> open_device(BackupKeys& cache, const settings::Settings& settings,
                               const std::string& id) {
  // From here on the cache is given the located folder and its udid, not the id the caller passed.
  QV_TRY_ASSIGN(DeviceBackup found, locate_backup(settings, id));
  return cache.open(found.dir, found.udid);
}

std::shared_ptr<const UnlockedKeys> cached_keys(BackupKeys& cache, const fs::path& dir,
                                                const std::string& udid) {
  return cache.usable_keys(dir, udid);
}

void remember_password(BackupKeys& cache, const std::string& udid, const std::string& password) {
  cache.remember_password(udid, password);
}

void forget_password(BackupKeys& cache, const std::string& udid) {
  cache.forget_password(udid);
  auto root = settings::default_root();
  if (!root) return;
  std::vector<fs::path> folders{*root / udid};
  std::error_code ec;
  // A device without snapshots has no such folder; the error ends the loop at once and leaves just
  // the live backup's folder to clean.
  for (fs::directory_iterator it(*root / "archives" / udid, ec), end; !ec && it != end;
       it.increment(ec))
    folders.push_back(it->path());
  for (const auto& folder : folders) delete_work_dir_of(folder);
}

void invalidate_live_backup_cache(BackupKeys& cache, const std::string& udid) {
  auto root = settings::default_root();
  if (!root) return;
  // The remembered password stays, so the next opening can derive keys again and decrypt the new
  // Manifest.db.
  cache.drop_keys(*root / udid);
  delete_work_dir_of(*root / udid);
}

Status<> unlock_backup(BackupKeys& cache, std::string udid, std::string password) {
  QV_TRY_ASSIGN(DeviceBackup found, locate_backup(udid));
  return cache.unlock(found.dir, found.udid, password);
}

}  // namespace qv::backup
