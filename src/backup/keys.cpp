#include "backup/keys.h"

#include <map>
#include <mutex>

#include <openssl/sha.h>

#include "backup/archive.h"
#include "backup/unlocked_keys.h"
#include <openssl/crypto.h>
#include "backup/mod.h"
#include "backup/work_folder.h"
#include "settings/default_root.h"
#include "util/plist.h"
#include "util/utf8.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using KeysPtr = std::shared_ptr<const UnlockedKeys>;

std::string folder_key(const fs::path& dir) { return dir.string(); }

KeysPtr copy_cached(app::App& app, const fs::path& dir) {
  std::lock_guard lock(app.backup_keys.keys_mutex);
  auto it = app.backup_keys.keys_by_folder.find(folder_key(dir));
  return it == app.backup_keys.keys_by_folder.end() ? nullptr : it->second;
}

void store_keys(app::App& app, const fs::path& dir, KeysPtr keys) {
  std::lock_guard lock(app.backup_keys.keys_mutex);
  app.backup_keys.keys_by_folder[folder_key(dir)] = std::move(keys);
}

void drop_keys(app::App& app, const fs::path& dir) {
  std::lock_guard lock(app.backup_keys.keys_mutex);
  app.backup_keys.keys_by_folder.erase(folder_key(dir));
}

std::optional<std::string> remembered_password(app::App& app, const std::string& udid) {
  std::lock_guard lock(app.backup_keys.passwords_mutex);
  auto it = app.backup_keys.password_by_udid.find(udid);
  if (it == app.backup_keys.password_by_udid.end()) return std::nullopt;
  return it->second;
}

std::string udid_of(const std::string& id) {
  auto parsed = archive::parse_backup_id(id);
  return parsed ? parsed->udid : std::string();
}

void forget_derived(const KeysPtr& keys);

// A derivation takes seconds of CPU: it runs on the blocking pool, whichever thread asks.
Result<KeysPtr> derive_on_blocking_pool(app::App& app, const fs::path& dir,
                                        const std::string& password) {
  return app::run_blocking(app.blocking(), [&dir, &password] { return derive_keys_once(dir, password); });
}

// Keys derived from a password, opened once against the folder to prove them; none on any
// failure.
KeysPtr keys_from_password(app::App& app, const fs::path& dir, const std::string& password) {
  auto keys = derive_on_blocking_pool(app, dir, password);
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

Result<OpenBackup> open_device(app::App& app, const std::string& id) {
  return open_device(app, settings::load(app), id);
}

Result<OpenBackup> open_device(app::App& app, const settings::Settings& settings,
                               const std::string& id) {
  auto dir = device_backup_dir(settings, id);
  if (!dir) return fail(dir.error());
  if (KeysPtr cached = copy_cached(app, *dir)) {
    auto opened = OpenBackup::open_with_keys(*dir, cached);
    if (opened) return opened;
    drop_keys(app, *dir);
  }
  if (auto password = remembered_password(app, udid_of(id))) {
    if (auto keys = derive_on_blocking_pool(app, *dir, *password)) {
      auto opened = OpenBackup::open_with_keys(*dir, *keys);
      if (opened) {
        store_keys(app, *dir, *keys);
        return opened;
      }
      forget_derived(*keys);
    }
  }
  return OpenBackup::open_with_keys(*dir, nullptr);
}

KeysPtr cached_keys(app::App& app, const fs::path& dir, const std::string& udid) {
  if (KeysPtr cached = copy_cached(app, dir)) {
    if (OpenBackup::open_with_keys(dir, cached)) return cached;
    drop_keys(app, dir);
  }
  auto password = remembered_password(app, udid);
  if (!password) return nullptr;
  KeysPtr keys = keys_from_password(app, dir, *password);
  if (keys) store_keys(app, dir, keys);
  return keys;
}

void remember_password(app::App& app, const std::string& udid, const std::string& password) {
  std::lock_guard lock(app.backup_keys.passwords_mutex);
  app.backup_keys.password_by_udid[udid] = password;
}

void forget_password(app::App& app, const std::string& udid) {
  {
    std::lock_guard lock(app.backup_keys.passwords_mutex);
    app.backup_keys.password_by_udid.erase(udid);
  }
  {
    std::lock_guard lock(app.backup_keys.keys_mutex);
    std::erase_if(app.backup_keys.keys_by_folder, [&](const auto& entry) {
      return util::from_utf8_lossy(entry.first).find(udid) != std::string::npos;
    });
  }
  {
    // Keys derived for a backup whose encryption is now off must not stay in memory either; the
    // memo cannot tell devices apart, so all of it goes (it only saves derivations).
    auto& memo = derived_keys_memo();
    std::lock_guard lock(memo.mutex);
    memo.keys.clear();
  }
  auto root = settings::default_root(app);
  if (!root) return;
  std::vector<fs::path> folders{*root / udid};
  std::error_code ec;
  for (fs::directory_iterator it(*root / "archives" / udid, ec), end; !ec && it != end;
       it.increment(ec))
    folders.push_back(it->path());
  for (const auto& folder : folders) delete_work_dir_of(folder);
}

void invalidate_live_backup_cache(app::App& app, const std::string& udid) {
  auto root = settings::default_root(app);
  if (!root) return;
  drop_keys(app, *root / udid);
  delete_work_dir_of(*root / udid);
}

void set_after_keybag_read_hook_for_tests(std::function<void()> hook) {
  after_keybag_read_hook() = std::move(hook);
}

Status<> unlock_backup(app::App& app, std::string udid, std::string password) {
  auto dir = device_backup_dir(app, udid);
  if (!dir) return fail(dir.error());
  auto id = archive::parse_backup_id(udid);
  if (!id) return fail(id.error());
  auto keys = app::run_blocking(app.blocking(), [dir = *dir, password]() -> Result<KeysPtr> {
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
  store_keys(app, *dir, *keys);
  remember_password(app, id->udid, password);
  return ok();
}

std::vector<app::Command> key_commands() {
  return {app::command<unlock_backup>("unlock_backup", app::Runs::Task, "udid", "password")};
}

}  // namespace qv::backup
