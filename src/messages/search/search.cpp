// Search: for a query that many messages match, the messages read newest first until the
// newest hits are known; else the candidates from the index (when it applies) in a temporary
// table and read in ROWID order, or the direct scan of every message; the hits then mapped to
// conversations, one per message and conversation, filtered by conversation, sorted and cut to
// the newest 200.
#include "messages/search/search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "backup/reader.h"
#include "messages/conversations.h"
#include "messages/dates.h"
#include "messages/rowid_ranges.h"
#include "messages/schema.h"
#include "messages/search/filings.h"
#include "messages/search/filters.h"
#include "messages/search/index.h"
#include "messages/search/newest.h"
#include "messages/search/rows.h"
#include "messages/search/scan.h"
#include "messages/sms_db.h"
#include "util/unicode.h"

namespace qv::messages {
namespace {

using namespace search;

// The ids go in within one transaction of the connection's own temporary database: a
// transaction per id costs more than the rest of a search with many candidates.
Status<> fill_candidate_table(sqlite::Database& db, const std::vector<std::int64_t>& ids) {
  QV_TRY(
      db.execute("CREATE TEMP TABLE IF NOT EXISTS _fts_hits (id INTEGER PRIMARY KEY);\n"
                 "DELETE FROM _fts_hits;"));
  QV_TRY_ASSIGN(auto insert, db.prepare("INSERT OR IGNORE INTO _fts_hits (id) VALUES (?1)"));
  QV_TRY(db.execute("BEGIN"));
  for (std::int64_t id : ids) {
    QV_TRY(insert.reset());
    QV_TRY(insert.bind_i64(1, id));
    QV_TRY(insert.step());
  }
  return db.execute("COMMIT");
}

// At most this many candidates are read whole; a query that more messages match is answered by
// reading the messages newest first, where the newest 200 hits come after some 200 × (messages /
// candidates) rows: at a million messages, fewer than 25,000.
constexpr std::size_t kCandidatesReadUpTo = 8192;
// A candidate read whole costs about as much as this many rows of the newest-first walk.
constexpr double kCandidateCostInWalkRows = 10;
constexpr std::size_t kCandidatesAlwaysReadWhole = 256;

// Where the newest-first walk (200 × messages / candidates rows) becomes cheaper than reading
// the candidates whole: sqrt(200 × messages / cost of a candidate), within the bounds above. The
// ROWID span bounds the message count.
std::size_t candidates_read_up_to(sqlite::Database& db) {
  auto whole = message_rowid_ranges(db, 1, 1);
  if (!whole || whole->empty()) return kCandidatesReadUpTo;
  std::uint64_t span = static_cast<std::uint64_t>(whole->front().last) -
                       static_cast<std::uint64_t>(whole->front().first);
  double messages = static_cast<double>(span) + 1;
  double even =
      std::sqrt(messages * static_cast<double>(kMaxSearchHits) / kCandidateCostInWalkRows);
  return static_cast<std::size_t>(std::clamp(even, static_cast<double>(kCandidatesAlwaysReadWhole),
                                             static_cast<double>(kCandidatesReadUpTo)));
}

// A walk that has read this many rows without its answer (hits bunched among old messages)
// gives way to the full way.
constexpr std::size_t kNewestFirstRowsUpTo = 100000;

// Up to this many candidates their filings are looked up one by one; beyond, reading the join
// tables whole is cheaper.
constexpr std::size_t kFilingLookupsUpTo = 4096;

// Every hit among the candidates in ROWID order.
Result<std::vector<SearchHit>> candidate_hits(sqlite::Database& db, const SchemaCaps& caps,
                                              const ChatSet& chats,
                                              const std::vector<std::int64_t>& candidates,
                                              const RowTests& tests) {
  QV_TRY(fill_candidate_table(db, candidates));
  std::unique_ptr<Filings> filings;
  if (candidates.size() <= kFilingLookupsUpTo) {
    QV_TRY_ASSIGN(filings, FilingLookup::prepare(db, caps, chats));
  } else {
    QV_TRY_ASSIGN(auto joins, read_joins(db, caps, chats, {RowidRange{}}));
    filings = std::make_unique<AllFilings>(std::move(joins.front()));
  }
  QV_TRY_ASSIGN(auto stmt, db.prepare(message_query(caps, RowOrder::CandidatesByRowid)));
  return decided_hits(db, stmt, *filings, tests);
}

}  // namespace

json::Json to_json(const SearchHit& hit) {
  json::Json out = json::Json::object();
  out["chat_id"] = hit.chat_id;
  out["message_id"] = hit.message_id;
  out["text"] = hit.text;
  out["date_ms"] = json::nullable(hit.date_ms);
  out["is_from_me"] = hit.is_from_me;
  out["sender"] = json::nullable(hit.sender);
  return out;
}

Result<std::vector<SearchHit>> search_messages_impl(const backup::OpenBackup& backup,
                                                    std::string_view query,
                                                    const SearchFilters& filters) {
  std::string q = util::to_lower(util::trim(query));
  if (q.empty() && !has_any_filter(filters)) return std::vector<SearchHit>();
  QV_TRY_ASSIGN(auto db, sms_connection(backup));
  QV_TRY_ASSIGN(auto caps, SchemaCaps::detect(db));
  bool in_seconds = dates_in_seconds(backup);

  std::optional<search_index::Candidates> candidates;
  if (!q.empty()) {
    bool walk = newest_first_applies(filters);
    candidates =
        search_index::candidates_up_to(backup, db, q, walk ? candidates_read_up_to(db) : SIZE_MAX);
  }
  Content content = content_of(filters.content);
  QV_TRY_ASSIGN(auto content_ids, content_set(db, content));
  QV_TRY_ASSIGN(auto chats, existing_chats(db));
  RowTests tests{q, filters, content, content_ids, in_seconds};

  if (candidates && candidates->more) {
    QV_TRY_ASSIGN(auto newest, newest_hits(db, caps, chats, tests, kNewestFirstRowsUpTo));
    if (newest) return std::move(*newest);
    candidates = search_index::candidates_up_to(backup, db, q, SIZE_MAX);
  }

  QV_TRY_ASSIGN(auto hits, candidates ? candidate_hits(db, caps, chats, candidates->ids, tests)
                                      : scan_hits(backup, db, caps, chats, tests));
  Conversations conversations(db, caps);
  if (candidates && candidates->rows_read_cleanly) {
    QV_TRY(map_newest(conversations, hits, filters));
    return hits;
  }
  QV_TRY(map_to_conversations(conversations, hits));
  std::erase_if(hits,
                [&](const SearchHit& hit) { return !wanted_conversation(hit.chat_id, filters); });
  keep_newest(hits);
  return hits;
}

}  // namespace qv::messages
