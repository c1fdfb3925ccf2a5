// BackupControl: the cancel signal of the backup run started last, absent when none runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace qv::pmd3 {

struct CancelSignal {
  std::atomic<bool> cancelled{false};
};

// Safe to use from any thread; the slot's lock is held for one operation only.
class BackupControl {
 public:
  // Registers a fresh signal for a run that starts, in place of any earlier one.
  std::shared_ptr<CancelSignal> start_run();
  // Removes the run's signal, unless a later run has registered its own.
  void finish_run(const std::shared_ptr<CancelSignal>& signal);
  // Fires the registered signal once; does nothing when no run is registered.
  void cancel();

 private:
  std::mutex mutex_;
  std::shared_ptr<CancelSignal> cancel_;
};

// Fires the cancel signal of the running backup, when one runs; the run then stops its engine.
void cancel_backup(BackupControl& control);

}  // namespace qv::pmd3
