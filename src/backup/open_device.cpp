// Opening a backup by id with the key cache: cached keys first, then keys derived from a
// remembered password on the blocking pool, else without keys.
#include "backup/open_device.h"

#include <map>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "backup/archive.h"
#include "backup/backup_dir.h"
#include "backup/key_cache.h"
#include "backup/unlocked_keys.h"
#include "backup/work_folder.h"
#include "settings/default_root.h"
#include "util/plist.h"
#include "util/utf8.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using KeysPtr = std::shared_ptr<const UnlockedKeys>;

std::string folder_key(const fs::path& dir) { return dir.string(); }

KeysPtr copy_cached(BackupKeys& cache, const fs::path& dir) {
  return cache.keys_for(folder_key(dir));
}

void store_keys(BackupKeys& cache, const fs::path& dir, KeysPtr unlocked) {
  cache.store_keys(folder_key(dir), std::move(unlocked));
}

void drop_keys(BackupKeys& cache, const fs::path& dir) { cache.drop_keys(folder_key(dir)); }

std::string udid_of(const std::string& id) {
  auto parsed = archive::parse_backup_id(id);
  return parsed ? parsed->udid : std::string();
}

void forget_derived(const KeysPtr& keys);

// A derivation takes seconds of CPU: it runs on the blocking pool, whichever thread asks.
Result<KeysPtr> derive_on_blocking_pool(BackupKeys& cache, const fs::path& dir,
                                        const std::string& password) {
  return util::run_blocking(cache.derivations(),
                            [&dir, &password] { return derive_keys_once(dir, password); });
}

// Keys derived from a password, opened once against the folder to prove them; none on any
// failure.
KeysPtr keys_from_password(BackupKeys& cache, const fs::path& dir, const std::string& password) {
  auto keys = derive_on_blocking_pool(cache, dir, password);
  if (!keys) return nullptr;
  if (!OpenBackup::open_with_keys(dir, *keys)) {
    forget_derived(*keys);
    return nullptr;
  }
  return *keys;
}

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

void delete_work_dir_of(const fs::path& folder) {
  if (auto work = reader::work_dir_for(folder)) reader::delete_work_dir(*work);
}

}  // namespace

Result<std::shared_ptr<const UnlockedKeys>> derive_keys_once(const fs::path& dir,
                                                             const std::string& password) {
  // One read of Manifest.plist both names the memo entry and feeds the derivation, so a file
  // replaced in between cannot file one keybag's keys under another's name.
  auto keybag = read_keybag(dir);
  if (!keybag) return fail(keybag.error());
  if (auto& hook = after_keybag_read_hook()) hook();
  std::string key = derivation_key(*keybag, password);
  auto& memo = derived_keys_memo();
  {
    std::lock_guard lock(memo.mutex);
    if (auto it = memo.keys.find(key); it != memo.keys.end()) return it->second;
  }
  auto derived = derive_keys_from_keybag(*keybag, password);
  OPENSSL_cleanse(keybag->data(), keybag->size());
  if (!derived) return fail(derived.error());
  auto keys = std::make_shared<const UnlockedKeys>(std::move(derived).value());
  std::lock_guard lock(memo.mutex);
  memo.keys[key] = keys;
  return keys;
}

Result<OpenBackup> open_device(BackupKeys& cache, const std::string& id) {
  return open_device(cache, settings::load(), id);
}

Result<OpenBackup> open_device(BackupKeys& cache, const settings::Settings& settings,
                               const std::string& id) {
  auto dir = device_backup_dir(settings, id);
  if (!dir) return fail(dir.error());
  if (KeysPtr cached = copy_cached(cache, *dir)) {
    auto opened = OpenBackup::open_with_keys(*dir, cached);
    if (opened) return opened;
    drop_keys(cache, *dir);
  }
  if (auto password = cache.password_for(udid_of(id))) {
    if (auto keys = derive_on_blocking_pool(cache, *dir, *password)) {
      auto opened = OpenBackup::open_with_keys(*dir, *keys);
      if (opened) {
        store_keys(cache, *dir, *keys);
        return opened;
      }
      forget_derived(*keys);
    }
  }
  return OpenBackup::open_with_keys(*dir, nullptr);
}

KeysPtr cached_keys(BackupKeys& cache, const fs::path& dir, const std::string& udid) {
  if (KeysPtr cached = copy_cached(cache, dir)) {
    if (OpenBackup::open_with_keys(dir, cached)) return cached;
    drop_keys(cache, dir);
  }
  auto password = cache.password_for(udid);
  if (!password) return nullptr;
  KeysPtr keys = keys_from_password(cache, dir, *password);
  if (keys) store_keys(cache, dir, keys);
  return keys;
}

void remember_password(BackupKeys& cache, const std::string& udid, const std::string& password) {
  cache.remember_password(udid, password);
}

void forget_password(BackupKeys& cache, const std::string& udid) {
  cache.forget_password(udid);
  cache.drop_keys_if([&](const std::string& folder) {
    return util::from_utf8_lossy(folder).find(udid) != std::string::npos;
  });
  {
    // Keys derived for a backup whose encryption is now off must not stay in memory either; the
    // memo cannot tell devices apart, so all of it goes (it only saves derivations).
    auto& memo = derived_keys_memo();
    std::lock_guard lock(memo.mutex);
    memo.keys.clear();
  }
  auto root = settings::default_root();
  if (!root) return;
  std::vector<fs::path> folders{*root / udid};
  std::error_code ec;
  for (fs::directory_iterator it(*root / "archives" / udid, ec), end; !ec && it != end;
       it.increment(ec))
    folders.push_back(it->path());
  for (const auto& folder : folders) delete_work_dir_of(folder);
}

void invalidate_live_backup_cache(BackupKeys& cache, const std::string& udid) {
  auto root = settings::default_root();
  if (!root) return;
  drop_keys(cache, *root / udid);
  delete_work_dir_of(*root / udid);
}

void set_after_keybag_read_hook_for_tests(std::function<void()> hook) {
  after_keybag_read_hook() = std::move(hook);
}

Status<> unlock_backup(BackupKeys& cache, std::string udid, std::string password) {
  auto dir = device_backup_dir(udid);
  if (!dir) return fail(dir.error());
  auto id = archive::parse_backup_id(udid);
  if (!id) return fail(id.error());
  auto keys = util::run_blocking(cache.derivations(), [dir = *dir, password]() -> Result<KeysPtr> {
    auto derived = derive_keys_once(dir, password);
    if (!derived) return fail(derived.error());
    auto opened = OpenBackup::open_with_keys(dir, *derived);
    if (!opened) {
      forget_derived(*derived);
      return fail(opened.error());
    }
    return *derived;
  });
  if (!keys) return fail(keys.error());
  store_keys(cache, *dir, *keys);
  cache.remember_password(id->udid, password);
  return ok();
}

}  // namespace qv::backup
