// The slot of the release found by the last update check.
#include "update/pending_update.h"

namespace qv::update {

void PendingUpdate::put(Release release) {
  std::lock_guard lock(mutex_);
  release_ = std::move(release);
}

std::optional<Release> PendingUpdate::take() {
  std::lock_guard lock(mutex_);
  std::optional<Release> out = std::move(release_);
  release_.reset();
  return out;
}

bool PendingUpdate::has_release() const {
  std::lock_guard lock(mutex_);
  return release_.has_value();
}

}  // namespace qv::update
