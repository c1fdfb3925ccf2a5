// flock on a lock file, retried when a signal interrupts the wait.
#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "util/files.h"

namespace qv::util {

Result<UniqueFd> lock_file(const std::filesystem::path& lock_file, LockKind kind) {
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(os_error_text(errno));
  int operation = kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH;
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  return fd;
}

}  // namespace qv::util
