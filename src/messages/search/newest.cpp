// Ordering of hits and the newest-first walk. The walk reads rows in descending stored date,
// which the date rule turns into non-increasing milliseconds (an undated row, stored 0 or out of
// range, aside); once 200 dated hits are in, a row dated before the 200th cannot be among the
// newest, and the walk stops there. Equal dates are sorted by ROWID afterwards, as the full way
// (which reads in ROWID order and sorts stably) orders them.
#include "messages/search/newest.h"

#include <algorithm>
#include <iterator>

#include "messages/dates.h"
#include "messages/search/filters.h"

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

Result<std::optional<std::vector<SearchHit>>> newest_hits(sqlite::Database& db,
                                                          const SchemaCaps& caps,
                                                          const ChatSet& chats,
                                                          const RowTests& tests,
                                                          std::size_t max_rows) {
  using Answer = std::optional<std::vector<SearchHit>>;
  std::string sql = message_query(caps, RowOrder::NewestFirst);
  QV_TRY_ASSIGN(bool indexed, walks_an_index(db, sql));
  if (!indexed) return Answer();
  QV_TRY_ASSIGN(auto stmt, db.prepare(sql));
  QV_TRY_ASSIGN(auto filings, FilingLookup::prepare(db, caps, chats));
  Senders senders(db);
  HitCollector collector(senders, tests);
  Conversations conversations(db, caps);

  std::vector<SearchHit> dated, undated;
  std::optional<std::int64_t> oldest_kept;  // the date of the 200th dated hit, once there is one
  bool read_all = true, gave_up = false;
  std::size_t rows = 0;
  QV_TRY(sqlite::for_each_row(stmt, [&](sqlite::RowReader& r) -> Result<sqlite::Walk> {
    if (rows++ == max_rows) {
      gave_up = true;
      return sqlite::Walk::Stop;
    }
    std::int64_t stored = r.i64(4);
    if (!r.ok()) return sqlite::Walk::Stop;  // the walk fails with the read's text
    auto date_ms = apple_date_to_ms(stored, tests.in_seconds);
    if (oldest_kept && date_ms && *date_ms < *oldest_kept) {
      read_all = false;
      return sqlite::Walk::Stop;
    }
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
        undated.push_back(std::move(hit));
        continue;
      }
      dated.push_back(std::move(hit));
      if (!oldest_kept && dated.size() == kMaxSearchHits) oldest_kept = dated.back().date_ms;
    }
    return sqlite::Walk::Next;
  }));
  if (gave_up) return Answer();
  auto by_rowid = [](const SearchHit& a, const SearchHit& b) {
    return a.message_id < b.message_id;
  };
  // Rows of one date come in no particular order; the full way lists them by ROWID.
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
