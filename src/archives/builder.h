// The snapshot builder: turns a device's live backup into a dated snapshot folder holding the
// property lists, a reduced Manifest.db, the Messages and address-book files as stored, and
// checksums.json and archive.json; published by one rename once every file is on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/archive.h"
#include "backup/reader.h"
#include "util/result.h"

namespace qv::backup {
struct UnlockedKeys;
}

namespace qv::archives {

using backup::archive::ArchiveInfo;
using Keys = std::shared_ptr<const backup::UnlockedKeys>;

// The rows of Manifest.db a snapshot keeps, used verbatim by the estimate and the copy.
inline constexpr const char* kArchiveRowFilter =
    "(domain = 'HomeDomain' AND (relativePath LIKE 'Library/SMS%' OR relativePath LIKE "
    "'Library/AddressBook%')) OR (domain = 'MediaDomain' AND relativePath LIKE 'Library/SMS%')";

// Free space a build leaves on top of its estimate.
inline constexpr uint64_t kSpaceHeadroom = 268'435'456;
// The refusal of a backup made before iOS 10 (indexed by Manifest.mbdb).
inline constexpr std::string_view kLegacyNotArchived =
    "This backup was made before iOS 10. Quillvault can read it, but can't archive it.";

// The blocking job of `archive_backup` and of the backup run: create_archive_in_with_keys.
Result<ArchiveInfo> archive_after_backup(std::filesystem::path backup_dir,
                                         std::filesystem::path snapshots_dir, std::string udid,
                                         Keys keys);

// Builds one snapshot of the live backup `backup_dir` into `snapshots_dir`
// (<location>/archives/<udid>) under the device's lock: opens the source, checks the free space
// against the estimate plus headroom, builds into ".tmp-<timestamp>" and renames it to
// "<timestamp>" without replacing anything. On failure no snapshot and no temporary folder is
// left (except when the final rename itself fails). Returns the record with `location` empty.
Result<ArchiveInfo> create_archive_in_with_keys(const std::filesystem::path& backup_dir,
                                                const std::filesystem::path& snapshots_dir,
                                                const std::string& udid, const Keys& keys);

// Writes the snapshot's files into the empty folder `temp_dir`, reopens it as a backup to check
// that its Messages database reads, and writes checksums.json and archive.json last. Writes
// only inside `temp_dir` and the temporary manifest; every file is fsynced.
Result<ArchiveInfo> build_archive_contents(const backup::OpenBackup& source,
                                           const std::filesystem::path& backup_dir,
                                           const std::filesystem::path& temp_dir,
                                           const std::string& udid, const std::string& timestamp,
                                           const Keys& keys);

// What a snapshot's Messages database holds: the rows of table message, and the conversation and
// visible message counts of the statistics (none when those cannot be computed).
struct MessageCounts {
  int64_t message_count = 0;
  std::optional<int64_t> conversations;
  std::optional<int64_t> visible_messages;
};
// Counts the opened snapshot's messages. Failures: the sms_connection text, or
// `count_failure_prefix` followed by SQLite's message when the count cannot be read.
Result<MessageCounts> count_messages(const backup::OpenBackup& snapshot,
                                     std::string_view count_failure_prefix);

// The size in bytes of the data files the filter selects (files whose size cannot be read add
// 0). Fails with "Unable to open source Manifest.db: {}" or the database's message.
Result<uint64_t> estimate_archive_bytes(const backup::OpenBackup& source);

// "Not enough free space..." when `free_bytes` is below the estimate plus the headroom.
Status<> check_free_space(uint64_t estimate, uint64_t free_bytes);

// The local time as "%Y-%m-%d_%H%M%S".
std::string local_timestamp();

}  // namespace qv::archives
