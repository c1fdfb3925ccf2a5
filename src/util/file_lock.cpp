// flock on a lock file, retried when a signal interrupts the wait.
#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "util/files.h"

namespace qv::util {

namespace {

// Opens the lock file and takes the lock; none when `wait` is false and the lock is taken.
Result<std::optional<UniqueFd>> take(const std::filesystem::path& lock_file, LockKind kind, bool wait) {
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(os_error_text(errno));
  int operation = (kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  while (::flock(fd.get(), operation) != 0) {
    if (!wait && errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

Result<UniqueFd> lock_file(const std::filesystem::path& lock_file, LockKind kind) {
  auto held = take(lock_file, kind, true);
  if (!held) return fail(std::move(held).error());
  return std::move(**held);
}

Result<std::optional<UniqueFd>> try_lock_file(const std::filesystem::path& lock_file, LockKind kind) {
  return take(lock_file, kind, false);
}

}  // namespace qv::util
