// The filters of a search as the row tests use them: the `filters` record read, the kind of
// content asked for with the messages that carry it, the date bounds and the conversation filters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "messages/search/search.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace qv::messages::search {

using IdSet = std::unordered_set<std::int64_t>;

enum class Content { None, Photos, Videos, Attachments, Links };

// "photos", "videos", "attachments" and "links" exactly; every other value asks for no content.
Content content_of(const std::optional<std::string>& content);

// Whether any filter is set (an empty `chat_ids` and a non-empty `content` of any value count).
bool has_any_filter(const SearchFilters& f);

// The messages that carry an attachment of the kind asked for (by MIME type prefix, else by
// the lower-cased extension of the file name); none for the contents that need no set.
Result<std::optional<IdSet>> content_set(sqlite::Database& db, Content content);

// Whether a message date (none for an undated message) lies within the bounds; an undated
// message fails either bound.
bool within_dates(std::optional<std::int64_t> date_ms, const SearchFilters& f);

// Whether a hit in conversation `chat_id` passes `chat_id` and `chat_ids`.
bool wanted_conversation(std::int64_t chat_id, const SearchFilters& f);

}  // namespace qv::messages::search
