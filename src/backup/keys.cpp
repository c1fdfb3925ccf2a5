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

// A derivation takes seconds of CPU: it runs on the blocking pool, whichever thread asks.
Result<KeysPtr> derive_on_blocking_pool(app::App& app, const fs::path& dir,
                                        const std::string& password) {
  return app::run_blocking(app.blocking(), [&dir, &password] { return derive_keys_once(dir, password); });
}

// Keys derived from a password, opened once against the folder to prove them; none on any
// failure.
KeysPtr keys_from_password(app::App& app, const fs::path& dir, const std::string& password) {
  auto keys = derive_on_blocking_pool(app, dir, password);
  if (!keys || !OpenBackup::open_with_keys(dir, *keys)) return nullptr;
  return *keys;
}

// A digest of the keybag and the password: equal inputs derive equal keys. The keybag's length
// goes first, so no keybag and password pair reads as another one split elsewhere.
std::optional<std::string> derivation_key(const fs::path& dir, const std::string& password) {
  auto doc = plist::read_file(dir / "Manifest.plist");
  if (!doc) return std::nullopt;
  auto keybag = doc->root().find("BackupKeyBag").data();
  if (!keybag) return std::nullopt;
  std::string material = std::to_string(keybag->size());
  material.push_back(':');
  material += *keybag;
  material += password;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  OPENSSL_cleanse(material.data(), material.size());
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

void delete_work_dir_of(const fs::path& folder) {
  if (auto work = reader::work_dir_for(folder)) reader::delete_work_dir(*work);
}

}  // namespace

Result<std::shared_ptr<const UnlockedKeys>> derive_keys_once(const fs::path& dir,
                                                             const std::string& password) {
  static std::mutex memo_mutex;
  static std::map<std::string, KeysPtr> memo;
  auto key = derivation_key(dir, password);
  if (key) {
    std::lock_guard lock(memo_mutex);
    if (auto it = memo.find(*key); it != memo.end()) return it->second;
  }
  auto derived = derive_keys(dir, password);
  if (!derived) return fail(derived.error());
  auto keys = std::make_shared<const UnlockedKeys>(std::move(derived).value());
  if (key) {
    std::lock_guard lock(memo_mutex);
    memo[*key] = keys;
  }
  return keys;
}

Result<OpenBackup> open_device(app::App& app, const std::string& id) {
  auto dir = device_backup_dir(app, id);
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

Status<> unlock_backup(app::App& app, std::string udid, std::string password) {
  auto dir = device_backup_dir(app, udid);
  if (!dir) return fail(dir.error());
  auto id = archive::parse_backup_id(udid);
  if (!id) return fail(id.error());
  auto keys = app::run_blocking(app.blocking(), [dir = *dir, password]() -> Result<KeysPtr> {
    auto derived = derive_keys_once(dir, password);
    if (!derived) return fail(derived.error());
    auto opened = OpenBackup::open_with_keys(dir, *derived);
    if (!opened) return fail(opened.error());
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
