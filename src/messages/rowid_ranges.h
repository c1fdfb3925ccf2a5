// The message table split by ROWID, for work done on several threads at once.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "util/result.h"
#include "util/sqlite.h"

namespace qv::messages {

struct RowidRange {
  std::int64_t first = std::numeric_limits<std::int64_t>::min();
  std::int64_t last = std::numeric_limits<std::int64_t>::max();  // empty when last < first
};

// At most `parts` consecutive ranges of equal width, none narrower than `min_width` ROWIDs
// unless it is the only one, from the lowest ROWID of the message table to the highest; none
// when the table is empty.
Result<std::vector<RowidRange>> message_rowid_ranges(sqlite::Database& db, std::uint64_t parts,
                                                     std::uint64_t min_width);

}  // namespace qv::messages
