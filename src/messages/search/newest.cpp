// Ordering of hits and the newest-first walk. The walk reads rows in descending stored date,
// which the date rule turns into non-increasing milliseconds (an undated row, stored 0 or out of
// range, aside); once 200 dated hits are in, a row dated before the 200th cannot be among the
// newest, and the walk stops there. A walk in parts stops each part at the 200th newest of the
// dated hits of all parts so far: those are hits, so no row dated before them can be among the
// newest either. Equal dates are sorted by ROWID afterwards, as the full way (which reads in
// ROWID order and sorts stably) orders them.
#include "messages/search/newest.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <queue>
#include <thread>

#include "messages/dates.h"
#include "messages/search/filters.h"
#include "messages/sms_db.h"
#include "util/threads.h"

namespace qv::messages::search {
namespace {

bool newer(const SearchHit& a, const SearchHit& b) {
  if (!b.date_ms) return a.date_ms.has_value();
  return a.date_ms && *a.date_ms > *b.date_ms;
}

// Whether SQLite walks an index for the statement's order instead of sorting every row first.
Result<bool> walks_an_index(sqlite::Database& db, const std::string& sql) {
  QV_TRY_ASSIGN(auto plan, db.prepare("EXPLAIN QUERY PLAN " + sql));
  bool walks = true;
  QV_TRY(sqlite::for_each_row(plan, [&](sqlite::RowReader& r) {
    walks = r.text(3).find("TEMP B-TREE") == std::string::npos;
    return walks ? sqlite::Walk::Next : sqlite::Walk::Stop;
  }));
  return walks;
}

}  // namespace

Status<> map_to_conversations(Conversations& conversations, std::vector<SearchHit>& hits) {
  std::size_t kept = 0, message_start = 0;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    QV_TRY_ASSIGN(std::int64_t mapped, conversations.of(hits[i].chat_id));
    hits[i].chat_id = mapped;
    if (kept == 0 || hits[kept - 1].message_id != hits[i].message_id) message_start = kept;
    bool seen = std::any_of(hits.begin() + static_cast<std::ptrdiff_t>(message_start),
                            hits.begin() + static_cast<std::ptrdiff_t>(kept),
                            [&](const SearchHit& h) { return h.chat_id == mapped; });
    if (seen) continue;
    if (kept != i) hits[kept] = std::move(hits[i]);
    ++kept;
  }
  hits.resize(kept);
  return ok();
}

void keep_newest(std::vector<SearchHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), newer);
  if (hits.size() > kMaxSearchHits) hits.resize(kMaxSearchHits);
}

Status<> map_newest(Conversations& conversations, std::vector<SearchHit>& hits,
                    const SearchFilters& filters) {
  std::stable_sort(hits.begin(), hits.end(), newer);
  std::vector<SearchHit> kept, message;
  for (std::size_t i = 0; i < hits.size() && kept.size() < kMaxSearchHits;) {
    // The hits of one message lie side by side; each message is mapped whole.
    std::size_t end = i + 1;
    while (end < hits.size() && hits[end].message_id == hits[i].message_id) ++end;
    message.assign(std::make_move_iterator(hits.begin() + static_cast<std::ptrdiff_t>(i)),
                   std::make_move_iterator(hits.begin() + static_cast<std::ptrdiff_t>(end)));
    QV_TRY(map_to_conversations(conversations, message));
    for (auto& hit : message) {
      if (wanted_conversation(hit.chat_id, filters) && kept.size() < kMaxSearchHits)
        kept.push_back(std::move(hit));
    }
    i = end;
  }
  hits = std::move(kept);
  return ok();
}

bool newest_first_applies(const SearchFilters& f) {
  return !f.chat_id && !f.chat_ids && !f.from_ms && !f.to_ms &&
         content_of(f.content) == Content::None;
}

namespace {

// What the parts of one walk share: the dates of the newest dated hits found so far, whose
// 200th bounds every part, and the rows and dated hits of all parts, which the limit weighs.
class WalkShared {
 public:
  WalkShared(WalkLimit limit, std::stop_token stop) : limit_(limit), stop_(std::move(stop)) {}

  // The date of the 200th newest dated hit found so far by any part; it only grows.
  std::optional<std::int64_t> bound() const {
    std::int64_t bound = bound_.load(std::memory_order_relaxed);
    if (bound == kNoBound) return std::nullopt;
    return bound;
  }

  void add_dated(std::int64_t date_ms) {
    dated_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    newest_.push(date_ms);
    if (newest_.size() > kMaxSearchHits) newest_.pop();
    if (newest_.size() == kMaxSearchHits) bound_.store(newest_.top(), std::memory_order_relaxed);
  }

  // Counts one more row read; false once the walk is given up, by the limit or from outside.
  bool row_read() {
    if (stopped()) return false;
    auto rows = rows_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto dated = dated_.load(std::memory_order_relaxed);
    bool hopeless =
        rows > limit_.rows || (rows > limit_.judged_after &&
                               static_cast<double>(rows) * static_cast<double>(kMaxSearchHits) >
                                   static_cast<double>(limit_.rows) * static_cast<double>(dated));
    if (hopeless) give_up();
    return !hopeless;
  }

  void give_up() { given_up_.store(true, std::memory_order_relaxed); }
  bool stopped() const {
    return given_up_.load(std::memory_order_relaxed) || stop_.stop_requested();
  }

 private:
  const WalkLimit limit_;
  const std::stop_token stop_;
  std::mutex mutex_;
  std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> newest_;
  // No date is this: the date rule adds the positive 2001 epoch without overflowing.
  static constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::min();
  std::atomic<bool> given_up_{false};
  std::atomic<std::int64_t> bound_{kNoBound};
  std::atomic<std::size_t> rows_{0}, dated_{0};
};

struct PartHits {
  std::vector<SearchHit> dated, undated;
  bool read_all = true;  // no row left unread for the bound
};

// The hits of one part of the messages (see RowOrder::NewestFirst), read newest first through
// `db` until the shared bound passes them, the walk is given up or its rows end.
Result<PartHits> walk_part(sqlite::Database& db, const SchemaCaps& caps, const ChatSet& chats,
                           const RowTests& tests, std::int64_t mask, std::int64_t part,
                           WalkShared& shared) {
  QV_TRY_ASSIGN(auto stmt, db.prepare(message_query(caps, RowOrder::NewestFirst)));
  QV_TRY(stmt.bind_i64(1, mask));
  QV_TRY(stmt.bind_i64(2, part));
  QV_TRY_ASSIGN(auto filings, FilingLookup::prepare(db, caps, chats));
  Senders senders(db);
  HitCollector collector(senders, tests);
  Conversations conversations(db, caps);
  PartHits out;
  QV_TRY(sqlite::for_each_row(stmt, [&](sqlite::RowReader& r) -> Result<sqlite::Walk> {
    if (shared.stopped()) return sqlite::Walk::Stop;
    std::int64_t stored = r.i64(4);
    if (!r.ok()) return sqlite::Walk::Stop;  // the walk fails with the read's text
    auto date_ms = apple_date_to_ms(stored, tests.in_seconds);
    auto bound = shared.bound();
    if (bound && date_ms && *date_ms < *bound) {
      out.read_all = false;
      return sqlite::Walk::Stop;
    }
    if (!shared.row_read()) return sqlite::Walk::Stop;
    // The text first: most rows end there, before their filing is looked up.
    QV_TRY(collector.add(stmt, nullptr));
    if (collector.waiting() == 0) return sqlite::Walk::Next;
    QV_TRY(collector.decide_waiting(*filings));
    auto hits = collector.take();
    if (hits.empty()) return sqlite::Walk::Next;
    QV_TRY(map_to_conversations(conversations, hits));
    for (auto& hit : hits) {
      if (!wanted_conversation(hit.chat_id, tests.filters)) continue;
      if (!hit.date_ms) {
        out.undated.push_back(std::move(hit));
        continue;
      }
      shared.add_dated(*hit.date_ms);
      out.dated.push_back(std::move(hit));
    }
    return sqlite::Walk::Next;
  }));
  return out;
}

}  // namespace

Result<std::optional<std::vector<SearchHit>>> newest_hits(const backup::OpenBackup& backup,
                                                          sqlite::Database& db,
                                                          const SchemaCaps& caps,
                                                          const ChatSet& chats,
                                                          const RowTests& tests, WalkLimit limit,
                                                          unsigned parts, std::stop_token stop) {
  using Answer = std::optional<std::vector<SearchHit>>;
  QV_TRY_ASSIGN(bool indexed, walks_an_index(db, message_query(caps, RowOrder::NewestFirst)));
  if (!indexed) return Answer();
  parts = std::bit_floor(std::max(parts, 1u));
  const auto mask = static_cast<std::int64_t>(parts - 1);
  WalkShared shared(limit, std::move(stop));
  std::vector<Result<PartHits>> results(parts, PartHits{});
  auto walk = [&](sqlite::Database& connection, unsigned k) {
    results[k] = walk_part(connection, caps, chats, tests, mask, k, shared);
    if (!results[k]) shared.give_up();
  };
  {
    std::vector<std::jthread> threads;
    for (unsigned k = 1; k < parts; ++k) {
      util::start_or_run(threads, [&, k] {
        auto connection = sms_connection(backup);
        if (connection) return walk(*connection, k);
        results[k] = fail(std::move(connection).error());
        shared.give_up();
      });
    }
    walk(db, 0);
  }
  std::vector<SearchHit> dated, undated;
  bool read_all = true;
  for (auto& result : results) {
    QV_TRY_ASSIGN(auto part, std::move(result));
    std::move(part.dated.begin(), part.dated.end(), std::back_inserter(dated));
    std::move(part.undated.begin(), part.undated.end(), std::back_inserter(undated));
    read_all = read_all && part.read_all;
  }
  if (shared.stopped()) return Answer();
  auto by_rowid = [](const SearchHit& a, const SearchHit& b) {
    return a.message_id < b.message_id;
  };
  // Rows of one date come in no particular order; the full way lists them by ROWID. The hits of
  // one message stay side by side, in their order.
  std::stable_sort(dated.begin(), dated.end(), [&](const SearchHit& a, const SearchHit& b) {
    return *a.date_ms != *b.date_ms ? *a.date_ms > *b.date_ms : by_rowid(a, b);
  });
  if (read_all) {
    std::stable_sort(undated.begin(), undated.end(), by_rowid);
    std::move(undated.begin(), undated.end(), std::back_inserter(dated));
  }
  if (dated.size() > kMaxSearchHits) dated.resize(kMaxSearchHits);
  return Answer(std::move(dated));
}

}  // namespace qv::messages::search
