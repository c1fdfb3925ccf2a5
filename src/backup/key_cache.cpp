// The key and password maps of BackupKeys, each behind its own lock.
#include "backup/key_cache.h"

namespace qv::backup {

BackupKeys::KeysPtr BackupKeys::keys_for(const std::string& folder) const {
  std::lock_guard lock(keys_mutex_);
  auto it = keys_by_folder_.find(folder);
  return it == keys_by_folder_.end() ? nullptr : it->second;
}

void BackupKeys::store_keys(const std::string& folder, KeysPtr keys) {
  std::lock_guard lock(keys_mutex_);
  keys_by_folder_[folder] = std::move(keys);
}

void BackupKeys::drop_keys(const std::string& folder) {
  std::lock_guard lock(keys_mutex_);
  keys_by_folder_.erase(folder);
}

void BackupKeys::drop_keys_if(const std::function<bool(const std::string& folder)>& pick) {
  std::lock_guard lock(keys_mutex_);
  std::erase_if(keys_by_folder_, [&](const auto& entry) { return pick(entry.first); });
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
  std::lock_guard lock(passwords_mutex_);
  password_by_udid_.erase(udid);
}

}  // namespace qv::backup
