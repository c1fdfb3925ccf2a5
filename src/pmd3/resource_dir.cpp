// The process-wide resource folder cell.
#include "pmd3/resource_dir.h"

namespace qv::pmd3 {

// One mutex guards both the flag and the folder, so a reader sees them change together.
ResourceDirCell RESOURCE_DIR;

bool ResourceDirCell::set(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  if (set_) return false;
  set_ = true;
  dir_ = std::move(dir);
  return true;
}

std::optional<std::optional<std::filesystem::path>> ResourceDirCell::get() const {
  std::lock_guard lock(mutex_);
  if (!set_) return std::nullopt;
  // The folder is wrapped in the outer optional, so "set to no folder" stays distinct from "not
  // set".
  return dir_;
}

}  // namespace qv::pmd3
