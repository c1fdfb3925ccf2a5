// The full-text index of a Messages database: an FTS5 trigram table of every message's lower-cased
// text, one SQLite file per sms.db, trusted only while it carries the current size and
// modification time of that sms.db, and rebuilt beside its place and renamed in when it does not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/sqlite.h"

namespace qv::backup {
class OpenBackup;
}

namespace qv::messages::search_index {

// Databases with fewer messages than this are scanned, never indexed.
inline constexpr std::int64_t kDefaultThreshold = 50000;

// The threshold for the value of QUILLVAULT_FTS_MIN: an optional sign and ASCII digits within
// the signed 64-bit range, nothing else; anything other (none, empty, blanks, "5e4") gives
// kDefaultThreshold.
std::int64_t threshold_from(const char* value);

// "{size}:{modification time in nanoseconds since 1970}" of the file at `sms`;
// none when its metadata cannot be read or the time lies before 1970.
std::optional<std::string> stamp_of(const std::filesystem::path& sms);

// Where the index of the sms.db at `sms` lives: "search-index.db" in the work folder of a
// backup opened with its keys, else "{16 hex digits}.db" in search_index_dir(), the digits being
// the SipHash-1-3 (zero key) of the path's text followed by the byte 0xFF.
Result<std::filesystem::path> index_path(const backup::OpenBackup& backup,
                                         const std::filesystem::path& sms);

// The path of a valid index for the backup's sms.db (`sms` being a connection to it), built or
// rebuilt first when missing, stale or unreadable; none when the database holds fewer messages
// than the threshold (nothing on disk is touched then). One caller at a time per index file,
// across threads and processes: a second caller waits and finds the fresh file. Fails with a
// text; the caller decides whether to print it.
Result<std::optional<std::filesystem::path>> ensure_ready(const backup::OpenBackup& backup,
                                                          sqlite::Database& sms);

// The rowids of the messages whose lower-cased text contains `query` (already trimmed and
// lower-cased), a superset that the caller still tests; none when the caller must scan every
// message: a query of fewer than three characters, a small database, or any failure, which is
// printed as "[search-index] falling back to full scan: {}". Never fails.
std::optional<std::vector<std::int64_t>> candidates(const backup::OpenBackup& backup,
                                                    sqlite::Database& sms, std::string_view query);

// Whether the index can narrow a search for `query` (trimmed and lower-cased): it has at least
// three characters (Unicode scalar values).
bool narrows(std::string_view query);

// Whether a current index of the backup's sms.db is already in place and vouches that every row
// reads cleanly (see Candidates), so that a search the index cannot narrow may still stop before
// it has read every row. Never builds an index nor waits for a build; false below the threshold
// and on any failure, which is not printed.
bool ready_index_vouches_clean_rows(const backup::OpenBackup& backup, sqlite::Database& sms);

struct Candidates {
  std::vector<std::int64_t> ids;   // in the order of the FTS query
  bool more = false;               // stopped at the limit: further messages match
  bool rows_read_cleanly = false;  // the index vouches that every row of sms.db reads cleanly
};

// candidates, stopping at `at_most` ids (and saying whether more match) where the index vouches
// that the rows read cleanly; elsewhere every id, as candidates gives them.
std::optional<Candidates> candidates_up_to(const backup::OpenBackup& backup, sqlite::Database& sms,
                                           std::string_view query, std::size_t at_most);

// ensure_ready for a warm-up; a failure is printed as
// "[search-index] prewarm failed (will build on first search): {}".
void prewarm(const backup::OpenBackup& backup, sqlite::Database& sms);

// How many index builds this process has begun, for callers that must tell a reuse from a build.
std::uint64_t builds_started();

}  // namespace qv::messages::search_index
