// Message search: the messages of one backup whose text contains a query, narrowed by
// conversation, date range, kind of content and deleted state, each hit under a conversation
// that the chat list shows; at most 200 hits, newest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace qv::backup {
class OpenBackup;
}

namespace qv::messages {

struct SearchFilters {
  std::optional<std::int64_t> chat_id;                // a conversation id (the chat list's)
  std::optional<std::vector<std::int64_t>> chat_ids;  // an empty list keeps nothing
  std::optional<std::int64_t> from_ms;                // inclusive bounds; an undated message
  std::optional<std::int64_t> to_ms;                  // fails either
  std::optional<std::string> content;                 // "photos", "videos", "attachments", "links"
  bool include_deleted = true;
};

struct SearchHit {
  std::int64_t chat_id = 0;  // the conversation, by the chat list's rule (conversations.h)
  std::int64_t message_id = 0;
  std::string text;  // as stored; "" for a message without text (only for an empty query)
  std::optional<std::int64_t> date_ms;
  bool is_from_me = false;
  std::optional<std::string> sender;  // the sender's handle; none for the user's own messages
};

inline constexpr std::size_t kMaxSearchHits = 200;

json::Json to_json(const SearchHit& hit);

// The record of the `filters` argument: every key optional and null read as absent, except
// `include_deleted`, which is true when absent and must be a boolean when present; other keys
// are ignored. A value of another JSON type fails with the reader's invalid-type text.
Result<SearchFilters> read_search_filters(const json::Json& value);

// The hits for `query` (trimmed and lower-cased here; matched as a substring of the lower-cased
// text) and `filters` on the backup's Messages database. A message filed under chats of several
// conversations is a hit in each of them, once per conversation, and the conversation filters
// match any of them; filings under chats that no longer exist count for nothing; a message with
// live filings is searched under those, else under its recoverable ones as deleted. Goes through
// the search index when it applies; the answer is the same either way. Without it, a large
// database is read on up to five threads, each with a connection of its own, all joined before
// the call returns. A query of one or two characters without conversation, date or content
// filters, which the index cannot narrow, is read newest first while a current index says every
// row reads cleanly: on up to four threads while its hits come often, then on one beside those
// of the reading of every message, whichever knows the answer first stopping the other. An empty
// query without filters answers the empty list without opening the database. A row that cannot be
// read ends the call only when it could be part of the answer: filed under a chat that exists and
// its text matching the query (or unreadable itself); rows that cannot be hits are not read past
// their text, which the index could not do otherwise. Fails with the text of the connection, the
// schema detection, `sibling_chat_ids` or SQLite, and never with a partial list.
Result<std::vector<SearchHit>> search_messages_impl(const backup::OpenBackup& backup,
                                                    std::string_view query,
                                                    const SearchFilters& filters);

}  // namespace qv::messages

namespace qv::json {
template <>
inline Result<messages::SearchFilters> read_value(const Json& v) {
  return messages::read_search_filters(v);
}
}  // namespace qv::json
