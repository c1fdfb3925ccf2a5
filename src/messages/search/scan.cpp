// Scan: the ROWID span of the message table cut into up to four ranges. Each range reads its
// rows at once and keeps the matching ones aside until the join tables, read on a thread of their
// own, give its filings; the hits are put together in range order.
#include "messages/search/scan.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <thread>

#include "backup/reader.h"
#include "messages/rowid_ranges.h"
#include "messages/sms_db.h"
#include "util/threads.h"

namespace qv::messages::search {
namespace {

// Prepares the message query of a scan for the messages of `range`.
Result<sqlite::Statement> range_query(sqlite::Database& db, const SchemaCaps& caps,
                                      RowidRange range) {
  QV_TRY_ASSIGN(auto stmt, db.prepare(message_query(caps, RowOrder::RangeByRowid)));
  QV_TRY(stmt.bind_i64(1, range.first));
  QV_TRY(stmt.bind_i64(2, range.last));
  return stmt;
}

// Every hit of the messages in `range` in ROWID order, on this thread alone: the join tables
// first, then the messages.
Result<std::vector<SearchHit>> one_range_hits(sqlite::Database& db, const SchemaCaps& caps,
                                              const ChatSet& chats, RowidRange range,
                                              const RowTests& tests) {
  QV_TRY_ASSIGN(auto joins, read_joins(db, caps, chats, {range}));
  AllFilings filings(std::move(joins.front()));
  QV_TRY_ASSIGN(auto stmt, range_query(db, caps, range));
  return decided_hits(db, stmt, filings, tests);
}

// The join tables of a scan, read on a thread of their own while the ranges are scanned, and
// handed over once; each range then takes its own part.
class JoinsBeingRead {
 public:
  void publish(Result<std::vector<JoinRows>> rows) {
    rows_.emplace(std::move(rows));
    read_.store(true, std::memory_order_release);
    read_.notify_all();
  }
  Result<std::vector<JoinRows>>& wait() {
    read_.wait(false, std::memory_order_acquire);
    return *rows_;
  }

 private:
  std::optional<Result<std::vector<JoinRows>>> rows_;
  std::atomic<bool> read_{false};
};

// The rows a range keeps aside before it waits for the join tables: a query that most texts
// match would keep a copy of them all otherwise.
constexpr std::size_t kMostRowsWaiting = 4096;

// Every hit of the messages in `range` (part `part` of the scan) in ROWID order, read through
// `db`. Rows wait aside (see HitCollector) until the range ends or kMostRowsWaiting of them
// wait, then the range takes its filings and decides the rest as they come. When the join
// tables fail, the scan fails with their text whatever its ranges answer: the range then answers
// nothing.
Result<std::vector<SearchHit>> range_hits(sqlite::Database& db, const SchemaCaps& caps,
                                          JoinsBeingRead& joins, std::size_t part, RowidRange range,
                                          const RowTests& tests, const std::stop_token& stop) {
  Senders senders(db);
  HitCollector collector(senders, tests);
  std::optional<AllFilings> filings;
  bool joins_failed = false;
  auto take_filings = [&]() -> Status<> {
    auto& rows = joins.wait();
    if (!rows) {
      joins_failed = true;
      return ok();
    }
    filings.emplace(std::move((*rows)[part]));
    return collector.decide_waiting(*filings);
  };
  // A row that fails comes after the rows waiting aside, which may fail first.
  auto failed = [&](std::string error) -> Result<std::vector<SearchHit>> {
    if (!filings) {
      QV_TRY(take_filings());
    }
    return fail(std::move(error));
  };

  auto stmt = range_query(db, caps, range);
  if (!stmt) return failed(std::move(stmt).error());
  auto walked = sqlite::for_each_row(*stmt, [&](sqlite::RowReader&) -> Result<sqlite::Walk> {
    if (stop.stop_requested()) return sqlite::Walk::Stop;
    QV_TRY(collector.add(*stmt, filings ? &*filings : nullptr));
    if (filings || collector.waiting() < kMostRowsWaiting) return sqlite::Walk::Next;
    QV_TRY(take_filings());
    return joins_failed ? sqlite::Walk::Stop : sqlite::Walk::Next;
  });
  if (!walked) return failed(std::move(walked).error());
  if (joins_failed) return std::vector<SearchHit>();
  if (!filings) {
    QV_TRY(take_filings());
  }
  return collector.take();
}

// At most this many ranges of a scan are read at once, each on its own thread and connection.
constexpr unsigned kMaxScanRanges = 4;
// A range spans at least this many ROWIDs: for fewer messages, a thread and a connection of its
// own cost more than they save.
constexpr std::uint64_t kRowidsPerRange = 10000;

// The ranges of a scan; one range of every ROWID when the table is empty.
Result<std::vector<RowidRange>> scan_ranges(sqlite::Database& db) {
  auto ranges = message_rowid_ranges(
      db, std::clamp(std::thread::hardware_concurrency(), 1u, kMaxScanRanges), kRowidsPerRange);
  if (ranges && ranges->empty()) ranges->push_back(RowidRange{});
  return ranges;
}

}  // namespace

Result<std::vector<SearchHit>> scan_hits(const backup::OpenBackup& backup, sqlite::Database& db,
                                         const SchemaCaps& caps, const ChatSet& chats,
                                         const RowTests& tests, std::stop_token stop) {
  auto found = scan_ranges(db);
  // The join tables fail first, as they do when read before the messages.
  if (!found) QV_TRY(read_joins(db, caps, chats, {}));
  QV_TRY_ASSIGN(std::vector<RowidRange> ranges, std::move(found));
  if (ranges.size() == 1) return one_range_hits(db, caps, chats, ranges.front(), tests);
  std::vector<sqlite::Database>
      connections;  // the join tables' first, then the ranges' after the first
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    QV_TRY_ASSIGN(auto connection, sms_connection(backup));
    connections.push_back(std::move(connection));
  }

  JoinsBeingRead joins;
  std::vector<Result<std::vector<SearchHit>>> results(ranges.size(), std::vector<SearchHit>());
  auto read_range = [&](std::size_t k) {
    results[k] = range_hits(k == 0 ? db : connections[k], caps, joins, k, ranges[k], tests, stop);
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(ranges.size());
    util::start_or_run(
        threads, [&] { joins.publish(read_joins(connections[0], caps, chats, ranges, stop)); });
    for (std::size_t k = 1; k < ranges.size(); ++k)
      util::start_or_run(threads, [&, k] { read_range(k); });
    read_range(0);
  }
  if (stop.stop_requested()) return fail(kScanStopped);

  QV_TRY(std::move(joins.wait()));
  std::size_t total = 0;
  for (const auto& result : results) total += result ? result->size() : 0;
  std::vector<SearchHit> hits;
  hits.reserve(total);
  for (auto& result : results) {
    QV_TRY_ASSIGN(auto part, std::move(result));
    std::move(part.begin(), part.end(), std::back_inserter(hits));
  }
  return hits;
}

}  // namespace qv::messages::search
