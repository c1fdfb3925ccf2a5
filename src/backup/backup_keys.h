// BackupKeys: the in-memory cache of unlocked class keys (by backup folder) and remembered
// passwords (by device udid). Each map has its own mutex, held for one map operation only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qv::backup {

struct UnlockedKeys;

struct BackupKeys {
  std::mutex keys_mutex;
  std::map<std::string, std::shared_ptr<const UnlockedKeys>> keys_by_folder;
  std::mutex passwords_mutex;
  std::map<std::string, std::string> password_by_udid;
};

}  // namespace qv::backup
