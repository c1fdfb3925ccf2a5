// BackupControl: the cancel signal of the backup run started last, absent when none runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace qv::pmd3 {

struct CancelSignal {
  std::atomic<bool> cancelled{false};
};

struct BackupControl {
  std::mutex mutex;
  std::shared_ptr<CancelSignal> cancel;
};

}  // namespace qv::pmd3
