// pmd3::RESOURCE_DIR: the application's resource folder as the set-up hook found it, set once
// per process; the backup engine is looked for below it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace qv::pmd3 {

// Safe to use from any thread. Three states: not set yet, set to no folder, set to a folder.
class ResourceDirCell {
 public:
  // The first call wins; later ones change nothing and answer false.
  bool set(std::optional<std::filesystem::path> dir);
  // No value while not set; else what was set (possibly no folder). Never waits.
  std::optional<std::optional<std::filesystem::path>> get() const;

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  std::optional<std::filesystem::path> dir_;
};

extern ResourceDirCell RESOURCE_DIR;

}  // namespace qv::pmd3
