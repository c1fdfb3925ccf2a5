// Backup ids and the snapshot record: one parser splits the id by which the interface names a
// device's live backup ("<udid>") or one of its snapshots ("<udid>@<timestamp>"), and
// `ArchiveInfo` is the record kept in each snapshot's archive.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace qv::app {
class App;
}

namespace qv::backup::archive {

struct BackupId {
  std::string udid;
  std::optional<std::string> timestamp;  // present for a snapshot
};

// Splits a backup id at its first "@". Both parts must be non-empty ASCII letters, digits, "-"
// and "_"; "archives" (any case) is refused as a udid because it names the snapshots folder.
// Failures: "Invalid archive id: {}" / "Invalid device id: {}" with the id quoted.
Result<BackupId> parse_backup_id(std::string_view id);

// The id between double quotes, with quote, backslash and control characters escaped.
std::string quoted(std::string_view text);

struct ArchiveInfo {
  std::string id;
  std::string udid;
  std::string timestamp;
  int64_t created_ms = 0;
  int64_t message_count = 0;
  std::optional<int64_t> conversation_count;
  std::optional<int64_t> visible_message_count;
  uint64_t file_count = 0;
  uint64_t total_bytes = 0;
  bool encrypted = false;
  std::string location;
  bool connected = false;
};

// All twelve keys in declaration order; counts without a value as null.
json::Json to_json(const ArchiveInfo& info);
// Compact form, as command replies carry it.
std::string write_compact(const ArchiveInfo& info);
// Indented form of archive.json and archive-index.json.
std::string write_indented(const ArchiveInfo& info);

// archive.json is refused unread above this size: a record is a few hundred bytes.
inline constexpr std::uint64_t kArchiveJsonMaxBytes = 1ull << 20;

// Reads a record: required keys missing, a wrong type or an out-of-range number fail; unknown
// keys are ignored.
Result<ArchiveInfo> read_archive_info(const json::Json& value);
Result<ArchiveInfo> parse_archive_info(std::string_view text);

// Completes the archive.json of an older snapshot: when either count is missing there, both are
// set to the given ones and the file is replaced in one atomic write. Anything that goes wrong
// (a live backup id, no or an unreadable archive.json, a failed write) leaves the file as it was
// and is not reported.
void backfill_counts(const std::string& id, int64_t conversation_count,
                     int64_t visible_message_count);

}  // namespace qv::backup::archive

namespace qv::json {
template <>
inline Result<backup::archive::ArchiveInfo> read_value(const Json& v) {
  return backup::archive::read_archive_info(v);
}
}  // namespace qv::json
