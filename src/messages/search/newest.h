// The last steps of a search (hits mapped to conversations, sorted newest first, cut to the
// newest 200) and the walk that takes them early for a query that many messages match: the
// messages read newest first, until the newest hits are known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "messages/conversations.h"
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

// Each hit's chat becomes its conversation; of the hits of one message (side by side) one per
// conversation stays, the first.
Status<> map_to_conversations(Conversations& conversations, std::vector<SearchHit>& hits);

// Stably by date, newest first, undated hits last; then the first kMaxSearchHits.
void keep_newest(std::vector<SearchHit>& hits);

// map_to_conversations, the conversation filters and keep_newest in one, sorting first and
// mapping only as far as the newest kMaxSearchHits reach: the answer is the same, since mapping
// changes no date. Only for a database whose rows read cleanly: the chats left unmapped could
// not have failed the search.
Status<> map_newest(Conversations& conversations, std::vector<SearchHit>& hits,
                    const SearchFilters& filters);

// Whether the newest-first walk may answer a search with these filters: one with a conversation,
// date or content condition would read most messages before it found its hits.
bool newest_first_applies(const SearchFilters& filters);

// How far a walk goes before it gives up: past `rows` rows, or past `judged_after` rows once
// the hits found so far come too seldom to bring the answer within `rows` at that pace.
struct WalkLimit {
  std::size_t rows = SIZE_MAX;
  std::size_t judged_after = SIZE_MAX;
};

// The answer of a search (mapped, filtered, sorted and cut, exactly as the full way gives it),
// found by reading the messages of `db` newest first and stopping once no later row can be among
// the newest hits. With `parts` above one (taken down to a power of two), the messages are split
// by ROWID into that many parts (RowOrder::NewestFirst), each walked on a thread and connection
// of its own (the first through `db`), all joined before it returns. None when the database has no
// index on message.date to walk, when the walk reaches its limit (rows of all parts together)
// before the answer is known, or once `stop` is requested: the caller then takes the full way.
// Only for a database whose rows read cleanly (search_index::Candidates): the rows it leaves
// unread could not have failed the search.
Result<std::optional<std::vector<SearchHit>>> newest_hits(
    const backup::OpenBackup& backup, sqlite::Database& db, const SchemaCaps& caps,
    const ChatSet& chats, const RowTests& tests, WalkLimit limit, unsigned parts = 1,
    std::stop_token stop = {});

}  // namespace qv::messages::search
