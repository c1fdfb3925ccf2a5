// The run registry and the eventfd behind the cancel signal (its counter collapses many
// wake-ups into one).
#include "pmd3/backup_control.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cstdint>

namespace qv::pmd3 {

// Non-blocking, so consume() returns false on a zero counter instead of waiting, and notify()
// cannot stall while BackupControl holds its lock.
CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CancelSignal::notify() {
  std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

// One read returns the whole counter and resets it: after three notify() calls it reads 3, and the
// next consume() finds nothing.
bool CancelSignal::consume() {
  std::uint64_t count = 0;
  return ::read(fd_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

bool CancelSignal::pending() const {
  pollfd fd{fd_.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

Result<std::unique_ptr<BackupControl::Run>> BackupControl::begin(const std::string& udid) {
  std::lock_guard lock(mutex_);
  // After shut_down() a new run is refused with this same text, even when none is registered.
  if (udid_ || closing_) return fail(std::string(kBackupAlreadyRunning));
  udid_ = udid;
  signal_ = std::make_shared<CancelSignal>();
  return std::make_unique<Run>(*this, signal_);
}

void BackupControl::cancel() {
  std::lock_guard lock(mutex_);
  if (signal_) signal_->notify();
}

bool BackupControl::is_running(const std::string& udid) {
  std::lock_guard lock(mutex_);
  // An empty udid_ equals no string, so this is false when idle.
  return udid_ == udid;
}

void BackupControl::shut_down() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  if (signal_) signal_->notify();
}

void BackupControl::Run::disarm() {
  std::lock_guard lock(control_.mutex_);
  // Only the signal goes; udid_ stays, so begin() keeps refusing until the Run is destroyed.
  if (control_.signal_ == signal_) control_.signal_.reset();
}

BackupControl::Run::~Run() {
  std::lock_guard lock(control_.mutex_);
  control_.signal_.reset();
  control_.udid_.reset();
}

void cancel_backup(BackupControl& control) { control.cancel(); }

}  // namespace qv::pmd3
