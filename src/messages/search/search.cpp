// Search: for a query that many messages match, the messages read newest first until the
// newest hits are known; else the candidates from the index (when it applies) in a temporary
// table and read in ROWID order, or the direct scan of every message; the hits then mapped to
// conversations, one per message and conversation, filtered by conversation, sorted and cut to
// the newest 200. A query too short for the index to narrow is walked newest first, alone while
// its hits come often, else beside the scan, the first of the two to know the answer giving it.
#include "messages/search/search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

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
#include "util/threads.h"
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

// The message count of the ROWID span, which bounds it; none for an empty table or a failure.
std::optional<double> messages_at_most(sqlite::Database& db) {
  auto whole = message_rowid_ranges(db, 1, 1);
  if (!whole || whole->empty()) return std::nullopt;
  std::uint64_t span = static_cast<std::uint64_t>(whole->front().last) -
                       static_cast<std::uint64_t>(whole->front().first);
  return static_cast<double>(span) + 1;
}

// At most this many candidates are read whole; a query that more messages match is answered by
// reading the messages newest first, where the newest 200 hits come after some 200 × (messages /
// candidates) rows: at a million messages, fewer than 25,000.
constexpr std::size_t kCandidatesReadUpTo = 8192;
// A candidate read whole costs about as much as this many rows of the newest-first walk.
constexpr double kCandidateCostInWalkRows = 10;
constexpr std::size_t kCandidatesAlwaysReadWhole = 256;

// Where the newest-first walk (200 × messages / candidates rows) becomes cheaper than reading
// the candidates whole: sqrt(200 × messages / cost of a candidate), within the bounds above.
std::size_t candidates_read_up_to(sqlite::Database& db) {
  auto messages = messages_at_most(db);
  if (!messages) return kCandidatesReadUpTo;
  double even =
      std::sqrt(*messages * static_cast<double>(kMaxSearchHits) / kCandidateCostInWalkRows);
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

// A walk that runs alone is split into parts, one per core up to four, each of at least this
// many messages: for fewer, a thread and a connection cost more than they save.
constexpr double kMessagesPerWalkPart = 8192;
constexpr double kMaxWalkParts = 4;

unsigned walk_parts(sqlite::Database& db) {
  double by_size = messages_at_most(db).value_or(0) / kMessagesPerWalkPart;
  return std::min(util::usable_cores(),
                  static_cast<unsigned>(std::clamp(by_size, 1.0, kMaxWalkParts)));
}

// In the time the scan reads every message, a walk reads about a third of them. A query the
// index cannot narrow is first walked alone, in parts, while its hits come often enough to bring
// the answer within an eighth of the messages (well within the time of a scan), judged once a
// 1024th is read (a fraction of a percent of a scan's time); then, for a rarer query, beside the
// scan while they promise the answer within a third, judged once a 64th is read, so that the
// scan of a rare query soon has the cores to itself.
struct WalkLimits {
  WalkLimit alone, beside_scan;
};

WalkLimits walk_limits(sqlite::Database& db) {
  double messages = messages_at_most(db).value_or(0);
  auto rows = [&](double share) { return static_cast<std::size_t>(messages * share); };
  return {{rows(1.0 / 8), rows(1.0 / 1024)}, {rows(1.0 / 3), rows(1.0 / 64)}};
}

// For a query the index cannot narrow, on a database whose rows the index vouches read cleanly,
// that a walk alone did not answer: the newest-first walk on a thread and connection of its own
// beside the scan, within `limit`. The walk knows the answer of a query that many messages match
// long before the scan, the scan that of a rare one long before a walk through every row would;
// the first to know stops the other. Both give the same answer.
Result<std::vector<SearchHit>> walk_beside_scan(const backup::OpenBackup& backup,
                                                sqlite::Database& db, const SchemaCaps& caps,
                                                const ChatSet& chats, const RowTests& tests,
                                                WalkLimit limit) {
  std::stop_source walk_stop, scan_stop;
  std::optional<Result<std::vector<SearchHit>>> walked;
  Result<std::vector<SearchHit>> scanned = std::vector<SearchHit>();
  {
    std::vector<std::jthread> walker;
    util::start_or_run(walker, [&] {
      auto connection = sms_connection(backup);
      if (!connection) return;  // the scan answers alone
      auto newest =
          newest_hits(backup, *connection, caps, chats, tests, limit, 1, walk_stop.get_token());
      if (newest && !*newest) return;
      walked = newest ? Result<std::vector<SearchHit>>(std::move(**newest))
                      : Result<std::vector<SearchHit>>(fail(std::move(newest).error()));
      scan_stop.request_stop();
    });
    scanned = scan_hits(backup, db, caps, chats, tests, scan_stop.get_token());
    walk_stop.request_stop();
  }
  if (walked) return std::move(*walked);
  QV_TRY_ASSIGN(auto hits, std::move(scanned));
  Conversations conversations(db, caps);
  QV_TRY(map_newest(conversations, hits, tests.filters));
  return hits;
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

  if (!q.empty() && !search_index::narrows(q) && newest_first_applies(filters) &&
      search_index::ready_index_vouches_clean_rows(backup, db)) {
    WalkLimits limits = walk_limits(db);
    QV_TRY_ASSIGN(auto alone,
                  newest_hits(backup, db, caps, chats, tests, limits.alone, walk_parts(db)));
    if (alone) return std::move(*alone);
    return walk_beside_scan(backup, db, caps, chats, tests, limits.beside_scan);
  }

  if (candidates && candidates->more) {
    QV_TRY_ASSIGN(auto newest, newest_hits(backup, db, caps, chats, tests, {kNewestFirstRowsUpTo},
                                           walk_parts(db)));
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
