// Splitting the message table into ROWID ranges of about equal size for parallel scans.
#include "messages/rowid_ranges.h"

#include <algorithm>
#include <utility>

namespace qv::messages {

Result<std::vector<RowidRange>> message_rowid_ranges(sqlite::Database& db, std::uint64_t parts,
                                                     std::uint64_t min_width) {
  // Two subqueries: SQLite finds a lone min() or max() in the index, both together by a scan.
  QV_TRY_ASSIGN(auto stmt, db.prepare("SELECT (SELECT min(ROWID) FROM message), (SELECT "
                                      "max(ROWID) FROM message)"));
  QV_TRY_ASSIGN(auto bounds, sqlite::read_first_row(stmt, [](sqlite::RowReader& r) {
                  auto lowest = r.i64_or_null(0);
                  return std::pair(lowest, r.i64_or_null(1));
                }));
  auto [low, high] = bounds;
  if (!low || !high) return std::vector<RowidRange>();

  // Offsets from the lowest ROWID in unsigned arithmetic: the span of int64 ROWIDs fits in 64 bits.
  std::uint64_t span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
  parts = std::max<std::uint64_t>(parts, 1);
  if (std::uint64_t fit = span / std::max<std::uint64_t>(min_width, 1); fit < parts - 1) parts = fit + 1;
  if (parts == 1) return std::vector<RowidRange>{RowidRange{*low, *high}};
  std::uint64_t width = span / parts + 1;
  std::vector<RowidRange> ranges;
  for (std::uint64_t offset = 0; ranges.size() < parts && offset <= span; offset += width) {
    std::uint64_t end = span - offset < width ? span : offset + width - 1;
    ranges.push_back({static_cast<std::int64_t>(static_cast<std::uint64_t>(*low) + offset),
                      static_cast<std::int64_t>(static_cast<std::uint64_t>(*low) + end)});
  }
  return ranges;
}

}  // namespace qv::messages
