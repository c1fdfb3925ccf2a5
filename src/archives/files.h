// The file pieces of snapshots: copying while hashing, hashing, writing a new file durably,
// and opening a file below a folder without following links, so that nothing but regular files
// inside a snapshot is ever read or written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qv::archives {

// Bytes read and written per step by copying and hashing.
inline constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

struct Copied {
  uint64_t bytes = 0;
  std::string sha256;  // 64 lowercase hex digits
};

// Copies the regular file `source` (a link, FIFO or device is refused) to the new file
// `destination` (it must not exist), at most the size it had when opened, hashing the same pieces
// as they are written, and starts writing a copy of 1 MiB or more out (flush_volume waits for it,
// and writes the others). Failures: "Couldn't open {}: {}", "Couldn't create {}: {}", "Couldn't
// read {}: {}", "Couldn't write {}: {}". A half-written destination is left for the caller to
// remove.
Result<Copied> copy_and_hash(const std::filesystem::path& source,
                             const std::filesystem::path& destination);

// The same from `source_fd`, a regular file already open for reading (`source` names it in
// failures), at most the size it has now.
Result<Copied> copy_and_hash_fd(int source_fd, const std::filesystem::path& source,
                                const std::filesystem::path& destination);

// The SHA-256 of the regular file at `path` (not followed when it is a link), as 64 lowercase
// hex digits. Failures: "Couldn't open {}: {}", "Couldn't read {}: {}".
Result<std::string> sha256_file(const std::filesystem::path& path);
// The same for an already opened descriptor; `shown` names the file in failures.
Result<std::string> sha256_fd(int fd, const std::filesystem::path& shown);

// Creates the new file `path` (0600, never replacing one), writes `bytes` and fsyncs it.
// Fails with the OS error text.
Status<> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// fsyncs a folder, so that the names created in it survive a crash. Fails with the OS error text.
Status<> sync_folder(const std::filesystem::path& dir);

// Flushes the whole volume holding `dir` (syncfs): every file and folder entry written there is
// on disk afterwards. One call before a rename publishes many new files costs one journal
// commit instead of one per file. Fails with the OS error text (also a past writeback error).
Status<> flush_volume(const std::filesystem::path& dir);

// Opens `relative` (parts joined by "/") for reading below the folder `dir_fd`, following no
// link in any part, and only when it is a regular file. -1 with errno set otherwise.
int open_regular_beneath(int dir_fd, std::string_view relative);

// Whether a checksum key names a file inside the snapshot: not empty, no NUL, not absolute, no
// empty, "." or ".." part.
bool is_inside_key(std::string_view key);

}  // namespace qv::archives

