// PendingUpdate: the release found by the last check that found one, until it is installed.
#pragma once

#include <mutex>
#include <optional>

#include "update/feed.h"

namespace qv::update {

// Safe to use from any thread; the lock is held for one operation only, never across network
// work.
class PendingUpdate {
 public:
  // Replaces the release kept so far.
  void put(Release release);
  // Hands the kept release over and keeps none, so an install consumes it.
  std::optional<Release> take();
  bool has_release() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Release> release_;
};

}  // namespace qv::update
