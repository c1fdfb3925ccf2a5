// Locks that hold across processes: an flock on a lock file, for folders and files that two
// instances of the program (or a qv-dev run beside the application) may work on at once.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qv::util {

enum class LockKind { Shared, Exclusive };

// Opens (creating, 0600, no links followed) the file at `lock_file` and waits for an flock of
// the given kind on it; the lock lasts while the descriptor is open. Within one process each
// call opens its own descriptor, so two calls conflict like two processes would: callers
// serialise their own threads first. Fails with the OS error text.
Result<UniqueFd> lock_file(const std::filesystem::path& lock_file, LockKind kind = LockKind::Exclusive);

// The same without waiting: none when another descriptor holds a conflicting lock now.
Result<std::optional<UniqueFd>> try_lock_file(const std::filesystem::path& lock_file,
                                              LockKind kind = LockKind::Exclusive);

// Where a load-change-save cycle of one file takes its lock across processes: none (a cache
// filled in twice does no harm), an flock on "{name}.lock" beside the file, or an flock on the
// file's folder itself (for files inside a backup or snapshot, where no lock file may appear).
enum class CrossProcess { None, LockFileBeside, Folder };

// One load-change-save cycle of `file`: the process-wide mutex of the file (lock_for) and, on
// the outermost hold of a thread, the exclusive flock that `how` names, so another process's
// cycle of the same file waits too. Nested holds of the same file share the first one's flock.
// A lock file that cannot be opened (a read-only folder) leaves only the mutex: the save that
// follows fails on its own there.
class [[nodiscard]] FileCycleLock {
 public:
  explicit FileCycleLock(const std::filesystem::path& file,
                         CrossProcess how = CrossProcess::LockFileBeside);
  ~FileCycleLock();
  FileCycleLock(const FileCycleLock&) = delete;
  FileCycleLock& operator=(const FileCycleLock&) = delete;

  struct Entry;  // the state kept per file, private to the implementation

 private:
  Entry& entry_;
};

}  // namespace qv::util
