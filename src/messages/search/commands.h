// The commands of message search: the search itself and the warm-up of its index.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backup/key_cache.h"
#include "messages/search/search.h"

namespace qv::messages {

// Opens the backup by id through backup::open_device (its failures, "__QV_ENCRYPTED_LOCKED__"
// among them, pass through unchanged, even for an empty query) and searches it; null or missing
// filters stand for no filters.
Result<std::vector<SearchHit>> search_messages(backup::BackupKeys& keys, std::string udid,
                                               std::string query,
                                               std::optional<SearchFilters> filters);

// Hands the building of the backup's search index to the blocking pool and answers at once;
// a backup or database that cannot be opened ends that work silently. Never fails.
Status<> prewarm_search_index(backup::BackupKeys& keys, util::ElasticPool& blocking,
                              std::string udid);

}  // namespace qv::messages
