// Work folders of encrypted backups: one private folder per backup folder, under the decrypted
// scratch folder, holding the decrypted Manifest.db, its ".source-stamp" and decrypted copies of
// stored files. Each has a lock and a generation number: a refresh or a deletion empties the
// folder under the exclusive lock and starts a new generation, and a copy made for an older
// generation is never published into the new one.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "util/file_lock.h"
#include "util/result.h"

namespace qv::backup::reader {

struct WorkFolderState {
  // Exclusive while the folder is checked, refreshed or deleted; shared while a decrypted copy
  // is published, so a copy cannot land in a folder that was emptied after it was begun.
  std::shared_mutex lock;
  std::atomic<uint64_t> generation{0};
};

// <scratch>/<SHA-1 of the folder's canonical path (as passed when that fails), 40 hex digits>.
// Creates nothing but the private temp root.
Result<std::filesystem::path> work_dir_for(const std::filesystem::path& dir);

// The process-wide state of one work folder, created on first use and kept for the process.
std::shared_ptr<WorkFolderState> work_dir_lock(const std::filesystem::path& work_dir);

// "{size}:{mtime in ns since the epoch}" of a file's metadata, the time 0 before the epoch.
std::string stamp_of_metadata(const struct stat& st);

// "{size}:{mtime in ns since the epoch}" of a Manifest.db, links followed; "Unable to stat
// Manifest.db: {}" on failure.
Result<std::string> source_stamp(const std::filesystem::path& manifest_db);

// Deletes a work folder with everything in it, ignoring failures, and starts a new generation.
void delete_work_dir(const std::filesystem::path& work_dir);

// The temporary name of a decrypted copy while it is written: "{file id}.partial-{pid}-{16 random
// hex digits}", which no other task or process of this program can be using.
std::string partial_name(std::string_view file_id);

// The lock that other processes of this program respect for a work folder: an flock on
// "<work folder>.lock" beside it (the folder itself is deleted and made again). Take the
// folder's in-process lock first, then this one: exclusive around a refresh or a deletion,
// shared around publishing a copy.
Result<util::UniqueFd> lock_across_processes(const std::filesystem::path& work_dir,
                                             util::LockKind kind);

// Removes the temporary copies left in a work folder by processes that no longer run (killed
// while decrypting). Called with the folder's exclusive locks held.
void remove_stale_partials(const std::filesystem::path& work_dir);

}  // namespace qv::backup::reader
