// The run registry and the eventfd behind the cancel signal (its counter collapses many
// wake-ups into one).
#include "pmd3/backup_control.h"

#include <sys/eventfd.h>

#include <cstdint>

namespace qv::pmd3 {

CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CancelSignal::notify() {
  std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

bool CancelSignal::consume() {
  std::uint64_t count = 0;
  return ::read(fd_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

Result<std::unique_ptr<BackupControl::Run>> BackupControl::begin(const std::string& udid) {
  std::lock_guard lock(mutex_);
  if (udid_ || closing_) return fail(std::string(kBackupAlreadyRunning));
  udid_ = udid;
  return std::make_unique<Run>(*this);
}

void BackupControl::cancel() {
  std::lock_guard lock(mutex_);
  if (signal_) signal_->notify();
}

bool BackupControl::is_running(const std::string& udid) {
  std::lock_guard lock(mutex_);
  return udid_ == udid;
}

void BackupControl::shut_down() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  if (signal_) signal_->notify();
}

void BackupControl::Run::arm(std::shared_ptr<CancelSignal> signal) {
  std::lock_guard lock(control_.mutex_);
  if (control_.closing_) signal->notify();
  control_.signal_ = std::move(signal);
}

void BackupControl::Run::disarm() {
  std::lock_guard lock(control_.mutex_);
  control_.signal_.reset();
}

BackupControl::Run::~Run() {
  std::lock_guard lock(control_.mutex_);
  control_.signal_.reset();
  control_.udid_.reset();
}

void cancel_backup(BackupControl& control) { control.cancel(); }

}  // namespace qv::pmd3
