// Locks that hold across processes: an flock on a lock file, for folders and files that two
// instances of the program (or a qv-dev run beside the application) may work on at once.
#pragma once

#include <filesystem>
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

}  // namespace qv::util
