// The last steps of a search (hits mapped to conversations, sorted newest first, cut to the
// newest 200) and the walk that takes them early for a query that many messages match: the
// messages read newest first, until the newest hits are known.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "messages/conversations.h"
#include "messages/schema.h"
#include "messages/search/filings.h"
#include "messages/search/rows.h"
#include "messages/search/search.h"
#include "util/result.h"
#include "util/sqlite.h"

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

// The answer of a search (mapped, filtered, sorted and cut, exactly as the full way gives it),
// found by reading the messages of `db` newest first and stopping once no later row can be among
// the newest hits. None when the database has no index on message.date to walk, or when
// `max_rows` rows are read before the answer is known: the caller then takes the full way. Only
// for a database whose rows read cleanly (search_index::Candidates): the rows it leaves unread
// could not have failed the search.
Result<std::optional<std::vector<SearchHit>>> newest_hits(sqlite::Database& db,
                                                          const SchemaCaps& caps,
                                                          const ChatSet& chats,
                                                          const RowTests& tests,
                                                          std::size_t max_rows);

}  // namespace qv::messages::search
