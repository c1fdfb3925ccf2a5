// flock on a lock file, retried when a signal interrupts the wait.
#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include "util/atomic_file.h"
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

// Guarded by the file's recursive mutex: only the thread holding it reads or changes these.
struct FileCycleLock::Entry {
  std::recursive_mutex* mutex = nullptr;
  int depth = 0;
  UniqueFd held;
};

namespace {

FileCycleLock::Entry& entry_for(const std::filesystem::path& file);

UniqueFd lock_across_processes(const std::filesystem::path& file, CrossProcess how) {
  if (how == CrossProcess::None) return {};
  if (how == CrossProcess::LockFileBeside) {
    std::filesystem::path lock = file;
    lock += ".lock";
    auto held = lock_file(lock);
    return held ? std::move(held).value() : UniqueFd();
  }
  UniqueFd folder(::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return {};
  while (::flock(folder.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return {};
  }
  return folder;
}

}  // namespace

FileCycleLock::FileCycleLock(const std::filesystem::path& file, CrossProcess how)
    : entry_(entry_for(file)) {
  entry_.mutex->lock();
  if (entry_.depth++ == 0) entry_.held = lock_across_processes(file, how);
}

FileCycleLock::~FileCycleLock() {
  if (--entry_.depth == 0) entry_.held.reset();
  entry_.mutex->unlock();
}

namespace {

FileCycleLock::Entry& entry_for(const std::filesystem::path& file) {
  static std::mutex registry_mutex;
  static std::map<std::recursive_mutex*, std::unique_ptr<FileCycleLock::Entry>> registry;
  std::recursive_mutex& mutex = lock_for(file);
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[&mutex];
  if (!slot) {
    slot = std::make_unique<FileCycleLock::Entry>();
    slot->mutex = &mutex;
  }
  return *slot;
}

}  // namespace

Result<UniqueFd> lock_file(const std::filesystem::path& lock_file, LockKind kind) {
  QV_TRY_ASSIGN(auto held, take(lock_file, kind, true));
  // A blocking take always ends holding the lock.
  UniqueFd fd = std::move(held).value_or(UniqueFd());
  return fd;
}

Result<std::optional<UniqueFd>> try_lock_file(const std::filesystem::path& lock_file, LockKind kind) {
  return take(lock_file, kind, false);
}

}  // namespace qv::util
