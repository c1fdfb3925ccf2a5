// BackupControl: which backup run is in progress and the cancel signal of its engine. One run at
// a time: a second one, and snapshot work on the running device, are refused meanwhile.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qv::pmd3 {

// A wake-up that a waiter polls for: notify() from any thread; a wake-up given while nobody
// waits is kept (one at most) until consume() takes it.
class CancelSignal {
 public:
  CancelSignal();
  void notify();
  // Takes a kept wake-up; false when there is none.
  bool consume();
  // Whether a wake-up is kept, leaving it in place.
  bool pending() const;
  // Readable while a wake-up is kept, for poll().
  int fd() const { return fd_.get(); }

 private:
  util::UniqueFd fd_;
};

inline constexpr const char* kBackupAlreadyRunning =
    "A backup is already running. Wait for it to finish, or cancel it, then try again.";
inline constexpr const char* kDeviceBusyWithBackup =
    "This device is being backed up. Wait for the backup to finish, then try again.";

// Safe from any thread; the lock is held for one operation only, never across a wait.
class BackupControl {
 public:
  class Run;

  // Registers a run of `udid`; fails with kBackupAlreadyRunning while another is registered.
  // The run is registered until the returned object goes.
  Result<std::unique_ptr<Run>> begin(const std::string& udid);
  // Wakes the signal of the registered run, from its start until its engine's outcome is known;
  // does nothing otherwise.
  void cancel();
  // Whether a run of `udid` is registered.
  bool is_running(const std::string& udid);
  // At quit: cancels the registered run and refuses new runs.
  void shut_down();

 private:
  friend class Run;
  std::mutex mutex_;
  bool closing_ = false;
  std::optional<std::string> udid_;
  std::shared_ptr<CancelSignal> signal_;
};

class BackupControl::Run {
 public:
  Run(BackupControl& control, std::shared_ptr<CancelSignal> signal)
      : control_(control), signal_(std::move(signal)) {}
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // The run's cancel signal, in place from the run's start: a cancel while it prepares counts.
  CancelSignal& signal() { return *signal_; }
  // Takes the signal away once the engine's outcome is known (the snapshot is not cancelled).
  void disarm();

 private:
  BackupControl& control_;
  std::shared_ptr<CancelSignal> signal_;
};

// Fires the cancel signal of the running backup, when one runs; the run then stops its engine.
void cancel_backup(BackupControl& control);

}  // namespace qv::pmd3
