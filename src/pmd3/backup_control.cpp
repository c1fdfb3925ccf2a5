// The cancel slot of backup runs.
#include "pmd3/backup_control.h"

namespace qv::pmd3 {

std::shared_ptr<CancelSignal> BackupControl::start_run() {
  auto signal = std::make_shared<CancelSignal>();
  std::lock_guard lock(mutex_);
  cancel_ = signal;
  return signal;
}

void BackupControl::finish_run(const std::shared_ptr<CancelSignal>& signal) {
  std::lock_guard lock(mutex_);
  if (cancel_ == signal) cancel_.reset();
}

void BackupControl::cancel() {
  std::lock_guard lock(mutex_);
  if (cancel_) cancel_->cancelled.store(true);
}

void cancel_backup(BackupControl& control) { control.cancel(); }

}  // namespace qv::pmd3
