// BackupKeys: the key cache of a run, and the one owner of keys on the way to an opened backup.
// It holds unlocked class keys by backup folder, remembered passwords by device udid, the pool
// derivations run on, and the process-wide memo of derived keys.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backup/reader.h"
#include "util/elastic_pool.h"
#include "util/result.h"

namespace qv::backup {

struct UnlockedKeys;

// Safe to use from any thread: each map has its own lock, held for one operation only, so a
// caller never holds both and never holds one across a derivation or an opening.
class BackupKeys {
 public:
  using KeysPtr = std::shared_ptr<const UnlockedKeys>;

  // Derivations take seconds of CPU and run on `derivations`, which must outlive the cache.
  explicit BackupKeys(util::ElasticPool& derivations) : derivations_(derivations) {}

  // Opens the folder of device `udid` with the cached keys, else with keys derived from the
  // udid's remembered password, else without keys (OpenBackup's failure then,
  // "__QV_ENCRYPTED_LOCKED__" for an encrypted backup). Keys that open the folder are cached;
  // keys that do not are dropped, from the cache and the memo.
  Result<OpenBackup> open(const std::filesystem::path& dir, const std::string& udid);

  // The keys `open` would open the folder with; none when it would open it without. Never fails.
  KeysPtr usable_keys(const std::filesystem::path& dir, const std::string& udid);

  // Derives the keys of the folder from `password` and opens it with them, both on the pool;
  // then caches the keys and remembers the password for the udid. Fails with the derivation's
  // or the opening's text, leaving the cache as it was.
  Status<> unlock(const std::filesystem::path& dir, const std::string& udid,
                  const std::string& password);

  std::optional<std::string> password_for(const std::string& udid) const;
  void remember_password(const std::string& udid, const std::string& password);
  // Forgets the udid's password, every cached key of a folder whose path contains the udid, and
  // the whole memo of derived keys.
  void forget_password(const std::string& udid);
  void drop_keys(const std::filesystem::path& dir);

 private:
  struct Proven {
    KeysPtr keys;
    OpenBackup backup;
  };
  std::optional<Proven> open_with_best_keys(const std::filesystem::path& dir,
                                            const std::string& udid);
  Result<KeysPtr> derive_on_pool(const std::filesystem::path& dir, const std::string& password);

  KeysPtr keys_for(const std::filesystem::path& dir) const;
  void store_keys(const std::filesystem::path& dir, KeysPtr keys);

  util::ElasticPool& derivations_;
  mutable std::mutex keys_mutex_;
  std::map<std::string, KeysPtr> keys_by_folder_;
  mutable std::mutex passwords_mutex_;
  std::map<std::string, std::string> password_by_udid_;
};

// Derives the class keys of `dir` from a password; a keybag and password seen before in this
// process give the keys derived then, without running the derivation again.
// The keys come from the very bytes of "BackupKeyBag" that name the memo entry. An entry whose
// keys then fail to open their backup is dropped, and forgetting a password empties the memo.
Result<std::shared_ptr<const UnlockedKeys>> derive_keys_once(const std::filesystem::path& dir,
                                                             const std::string& password);

// Runs `hook` in derive_keys_once between reading Manifest.plist and deriving, so a test can
// replace the file there; an empty function removes it.
void set_after_keybag_read_hook_for_tests(std::function<void()> hook);

}  // namespace qv::backup
