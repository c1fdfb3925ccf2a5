// Taking the single-instance lock with a non-blocking flock.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace qv::platform {

InstanceLock acquire_instance_lock(const std::filesystem::path& file) {
  std::error_code ec;
  // The error is not checked: without the folder the open below fails and gives LockUnavailable.
  std::filesystem::create_directories(file.parent_path(), ec);
  util::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return LockUnavailable{};
  // The lock lasts while this descriptor stays open, so it moves into the result; dropping
  // LockHeld releases it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return LockHeld{std::move(fd)};
  if (errno == EWOULDBLOCK) return HeldElsewhere{};
  return LockUnavailable{};
}

}  // namespace qv::platform
