// Opening a backup by id on the road of a request: the id read once, its folder found, and the
// key cache asked once for the opened backup. Also what a run does to the cache around a password
// or a finished backup.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "backup/key_cache.h"
#include "backup/reader.h"
#include "settings/settings.h"
#include "util/result.h"

namespace qv::backup {

// Opens a backup by id: with the folder's cached keys, else with keys derived from the device's
// remembered password, else without keys ("__QV_ENCRYPTED_LOCKED__" for an encrypted backup).
Result<OpenBackup> open_device(BackupKeys& cache, const std::string& id);
// The same, finding the folder in a settings record the caller has already loaded.
Result<OpenBackup> open_device(BackupKeys& cache, const settings::Settings& settings,
                               const std::string& id);

// Keys that open `dir` now: cached ones, or ones derived from the udid's remembered password;
// none otherwise. Never fails.
std::shared_ptr<const UnlockedKeys> cached_keys(BackupKeys& cache, const std::filesystem::path& dir,
                                                const std::string& udid);

void remember_password(BackupKeys& cache, const std::string& udid, const std::string& password);

// Forgets the udid's password and every cached key of a folder whose path contains the udid,
// then deletes the work folders of its backup and snapshots in the default location.
void forget_password(BackupKeys& cache, const std::string& udid);

// Drops the cached keys and the work folder of <default location>/<udid> after a backup run.
void invalidate_live_backup_cache(BackupKeys& cache, const std::string& udid);

Status<> unlock_backup(BackupKeys& cache, std::string udid, std::string password);

}  // namespace qv::backup
