// Writing one search index: into a temporary file beside its final place, with the journal and
// synchronous writes off, then fsynced and renamed in, so a reader or a crash never meets half
// an index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/sqlite.h"

namespace qv::messages::search_index {

// Builds the index of the messages of `sms` (the database at `sms_path`) at `index` with `stamp`
// in its meta table. The temporary file is "{stem}.tmp-{pid}-{n}", n counting the builds of this
// process, and its part files are that name followed by "-{part}"; all are deleted whatever
// fails. When the rename fails but another builder's index is already at `index`, that
// one is used. Fails with "create index dir: {}", "create index db: {}",
// "index schema (is FTS5 available?): {}", "finalize index: {}", SQLite's or the schema
// detection's text.
Status<> build_index(sqlite::Database& sms, const std::filesystem::path& sms_path,
                     const std::filesystem::path& index, const std::string& stamp);

// The key of the meta row that says (with "1") whether every row of the sms.db reads cleanly
// as a search reads it, so that a search may stop before reading them all.
inline constexpr std::string_view kCleanRowsKey = "clean_rows";

// The value of the meta row `key` of an index; fails when there is none (sqlite::kNoRows) or it
// is not text.
Result<std::string> read_meta(sqlite::Database& index, std::string_view key);

// The integer of the one row that `sql` gives (a COUNT or an EXISTS).
Result<std::int64_t> single_integer(sqlite::Database& db, const std::string& sql);

// The FTS5 tables of an index, one per part of the messages: "msgs", "msgs_1", ...
const std::vector<std::string>& index_tables();

// `text` as FTS5 can hold it: FTS5 reads text only up to a NUL, so each NUL becomes U+FFFD. The
// same replacement in bodies and queries keeps every substring match a match.
std::string without_nul(std::string text);

// The number of builds begun so far (the n of the next one).
std::uint64_t build_sequence();

}  // namespace qv::messages::search_index
