// BackupKeys: the in-memory cache of unlocked class keys (by backup folder) and remembered
// passwords (by device udid), with the pool that key derivations run on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/elastic_pool.h"

namespace qv::backup {

struct UnlockedKeys;

// Safe to use from any thread: each map has its own lock, held for one operation only, so a
// caller never holds both and never holds one across a derivation.
class BackupKeys {
 public:
  using KeysPtr = std::shared_ptr<const UnlockedKeys>;

  // Derivations take seconds of CPU and run on `derivations`, which must outlive the cache.
  explicit BackupKeys(util::ElasticPool& derivations) : derivations_(derivations) {}

  util::ElasticPool& derivations() { return derivations_; }

  // The keys cached for the folder, or null.
  KeysPtr keys_for(const std::string& folder) const;
  void store_keys(const std::string& folder, KeysPtr keys);
  void drop_keys(const std::string& folder);
  // Drops every cached key whose folder the predicate picks.
  void drop_keys_if(const std::function<bool(const std::string& folder)>& pick);

  std::optional<std::string> password_for(const std::string& udid) const;
  void remember_password(const std::string& udid, const std::string& password);
  void forget_password(const std::string& udid);

 private:
  util::ElasticPool& derivations_;
  mutable std::mutex keys_mutex_;
  std::map<std::string, KeysPtr> keys_by_folder_;
  mutable std::mutex passwords_mutex_;
  std::map<std::string, std::string> password_by_udid_;
};

}  // namespace qv::backup
