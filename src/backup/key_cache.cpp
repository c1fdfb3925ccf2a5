// The key cache: its two maps, each behind its own lock, the memo of derived keys, and the one
// policy of which keys open a backup folder.
#include "backup/key_cache.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "backup/unlocked_keys.h"
#include "util/utf8.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using KeysPtr = BackupKeys::KeysPtr;

std::string folder_key(const fs::path& dir) { return dir.string(); }

// A digest of the keybag and the password: equal inputs derive equal keys. The keybag's length
// goes first, so no keybag and password pair reads as another one split elsewhere.
std::string derivation_key(std::string_view keybag, const std::string& password) {
  std::string material = std::to_string(keybag.size());
  material.push_back(':');
  material += keybag;
  material += password;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  OPENSSL_cleanse(material.data(), material.size());
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// The process-wide memo of derived keys, by derivation_key. Its mutex is held for one map
// operation only, never while keys are derived.
struct DerivedKeysMemo {
  std::mutex mutex;
  std::map<std::string, KeysPtr> keys;
};

DerivedKeysMemo& derived_keys_memo() {
  static DerivedKeysMemo memo;
  return memo;
}

std::function<void()>& after_keybag_read_hook() {
  static std::function<void()> hook;
  return hook;
}

// Keys that failed to open their backup are not handed out again from the memo.
void forget_derived(const KeysPtr& keys) {
  auto& memo = derived_keys_memo();
  std::lock_guard lock(memo.mutex);
  std::erase_if(memo.keys, [&](const auto& entry) { return entry.second == keys; });
}

}  // namespace

Result<std::shared_ptr<const UnlockedKeys>> derive_keys_once(const fs::path& dir,
                                                             const std::string& password) {
  // One read of Manifest.plist both names the memo entry and feeds the derivation, so a file
  // replaced in between cannot file one keybag's keys under another's name.
  QV_TRY_ASSIGN(std::string keybag, read_keybag(dir));
  if (auto& hook = after_keybag_read_hook()) hook();
  std::string key = derivation_key(keybag, password);
  auto& memo = derived_keys_memo();
  {
    std::lock_guard lock(memo.mutex);
    if (auto it = memo.keys.find(key); it != memo.keys.end()) return it->second;
  }
  auto derived = derive_keys_from_keybag(keybag, password);
  OPENSSL_cleanse(keybag.data(), keybag.size());
  QV_TRY(derived);
  auto keys = std::make_shared<const UnlockedKeys>(std::move(derived).value());
  std::lock_guard lock(memo.mutex);
  memo.keys[key] = keys;
  return keys;
}

void set_after_keybag_read_hook_for_tests(std::function<void()> hook) {
  after_keybag_read_hook() = std::move(hook);
}

Result<OpenBackup> BackupKeys::open(const fs::path& dir, const std::string& udid) {
  if (auto proven = open_with_best_keys(dir, udid)) return std::move(proven->backup);
  return OpenBackup::open_with_keys(dir, nullptr);
}

KeysPtr BackupKeys::usable_keys(const fs::path& dir, const std::string& udid) {
  auto proven = open_with_best_keys(dir, udid);
  return proven ? proven->keys : nullptr;
}

std::optional<BackupKeys::Proven> BackupKeys::open_with_best_keys(const fs::path& dir,
                                                                  const std::string& udid) {
  if (KeysPtr cached = keys_for(dir)) {
    if (auto opened = OpenBackup::open_with_keys(dir, cached))
      return Proven{cached, std::move(opened).value()};
    drop_keys(dir);
  }
  auto password = password_for(udid);
  if (!password) return std::nullopt;
  auto keys = derive_on_pool(dir, *password);
  if (!keys) return std::nullopt;
  auto opened = OpenBackup::open_with_keys(dir, *keys);
  if (!opened) {
    forget_derived(*keys);
    return std::nullopt;
  }
  store_keys(dir, *keys);
  return Proven{*keys, std::move(opened).value()};
}

// A derivation takes seconds of CPU: it runs on the blocking pool, whichever thread asks.
Result<KeysPtr> BackupKeys::derive_on_pool(const fs::path& dir, const std::string& password) {
  return util::run_blocking(derivations_,
                            [&dir, &password] { return derive_keys_once(dir, password); });
}

Status<> BackupKeys::unlock(const fs::path& dir, const std::string& udid,
                            const std::string& password) {
  auto proven = util::run_blocking(derivations_, [&dir, &password]() -> Result<KeysPtr> {
    QV_TRY_ASSIGN(KeysPtr derived, derive_keys_once(dir, password));
    auto opened = OpenBackup::open_with_keys(dir, derived);
    if (!opened) forget_derived(derived);
    QV_TRY(std::move(opened));
    return derived;
  });
  QV_TRY_ASSIGN(KeysPtr keys, std::move(proven));
  store_keys(dir, std::move(keys));
  remember_password(udid, password);
  return ok();
}

KeysPtr BackupKeys::keys_for(const fs::path& dir) const {
  std::lock_guard lock(keys_mutex_);
  auto it = keys_by_folder_.find(folder_key(dir));
  return it == keys_by_folder_.end() ? nullptr : it->second;
}

void BackupKeys::store_keys(const fs::path& dir, KeysPtr keys) {
  std::lock_guard lock(keys_mutex_);
  keys_by_folder_[folder_key(dir)] = std::move(keys);
}

void BackupKeys::drop_keys(const fs::path& dir) {
  std::lock_guard lock(keys_mutex_);
  keys_by_folder_.erase(folder_key(dir));
}

std::optional<std::string> BackupKeys::password_for(const std::string& udid) const {
  std::lock_guard lock(passwords_mutex_);
  auto it = password_by_udid_.find(udid);
  if (it == password_by_udid_.end()) return std::nullopt;
  return it->second;
}

void BackupKeys::remember_password(const std::string& udid, const std::string& password) {
  std::lock_guard lock(passwords_mutex_);
  password_by_udid_[udid] = password;
}

void BackupKeys::forget_password(const std::string& udid) {
  {
    std::lock_guard lock(passwords_mutex_);
    password_by_udid_.erase(udid);
  }
  {
    std::lock_guard lock(keys_mutex_);
    std::erase_if(keys_by_folder_, [&](const auto& entry) {
      return util::from_utf8_lossy(entry.first).find(udid) != std::string::npos;
    });
  }
  // Keys derived for a backup whose encryption is now off must not stay in memory either; the
  // memo cannot tell devices apart, so all of it goes (it only saves derivations).
  auto& memo = derived_keys_memo();
  std::lock_guard lock(memo.mutex);
  memo.keys.clear();
}

}  // namespace qv::backup
