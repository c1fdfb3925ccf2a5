// The direct scan of the search: every message read in a few ROWID ranges side by side, each on
// a thread and connection of its own, while the join tables are read once on another.
#pragma once

#include <stop_token>
#include <vector>

#include "messages/schema.h"
#include "messages/search/filings.h"
#include "messages/search/rows.h"
#include "messages/search/search.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace qv::backup {
class OpenBackup;
}

namespace qv::messages::search {

// Every hit of every message in ROWID order (per message, one per chat it is filed under),
// read through `db` and, for a large ROWID span, through further connections of `backup` on
// threads of their own, all joined before it returns. Fails as one pass in ROWID order would:
// with the join tables' failure first, then the first failing row. Once `stop` is requested
// the threads end early and the scan fails with kScanStopped (a scan of one range, which is
// short, reads on).
Result<std::vector<SearchHit>> scan_hits(const backup::OpenBackup& backup, sqlite::Database& db,
                                         const SchemaCaps& caps, const ChatSet& chats,
                                         const RowTests& tests, std::stop_token stop = {});

inline constexpr const char* kScanStopped = "scan stopped";

}  // namespace qv::messages::search
