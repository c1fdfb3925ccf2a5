// The key and password cache: unlocked class keys by backup folder and backup passwords by
// device udid, in memory only, so the user types a device's password once per run.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Derives the class keys of `dir` from a password; a keybag and password seen before in this
// process give the keys derived then, without running the derivation again.
// The keys come from the very bytes of "BackupKeyBag" that name the memo entry. An entry whose
// keys then fail to open their backup is dropped, and forget_password empties the memo.
Result<std::shared_ptr<const UnlockedKeys>> derive_keys_once(const std::filesystem::path& dir,
                                                             const std::string& password);

// Runs `hook` in derive_keys_once between reading Manifest.plist and deriving, so a test can
// replace the file there; an empty function removes it.
void set_after_keybag_read_hook_for_tests(std::function<void()> hook);

Status<> unlock_backup(BackupKeys& cache, std::string udid, std::string password);

}  // namespace qv::backup
