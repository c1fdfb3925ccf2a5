// Search: candidates from the index (when it applies) in a temporary table and read in ROWID
// order, or the direct scan of every message; the hits then mapped to conversations, one per
// message and conversation, filtered by conversation, sorted and cut to the newest 200.
#include "messages/search.h"

#include <algorithm>
#include <memory>

#include "backup/reader.h"
#include "messages/conversations.h"
#include "messages/dates.h"
#include "messages/nullable.h"
#include "messages/schema.h"
#include "messages/search_filings.h"
#include "messages/search_filters.h"
#include "messages/search_index.h"
#include "messages/search_rows.h"
#include "messages/search_scan.h"
#include "messages/sms_db.h"
#include "util/unicode.h"

namespace qv::messages {
namespace {

using namespace search;

// The ids go in within one transaction of the connection's own temporary database: a
// transaction per id costs more than the rest of a search with many candidates.
Status<> fill_candidate_table(sqlite::Database& db, const std::vector<std::int64_t>& ids) {
  if (auto made = db.execute("CREATE TEMP TABLE IF NOT EXISTS _fts_hits (id INTEGER PRIMARY KEY);\n"
                             "DELETE FROM _fts_hits;");
      !made)
    return made;
  auto insert = db.prepare("INSERT OR IGNORE INTO _fts_hits (id) VALUES (?1)");
  if (!insert) return fail(std::move(insert).error());
  if (auto begun = db.execute("BEGIN"); !begun) return begun;
  for (std::int64_t id : ids) {
    if (auto r = insert->reset(); !r) return r;
    if (auto b = insert->bind_i64(1, id); !b) return b;
    QV_TRY(insert->step());
  }
  return db.execute("COMMIT");
}

// Up to this many candidates their filings are looked up one by one; beyond, reading the join
// tables whole is cheaper.
constexpr std::size_t kFilingLookupsUpTo = 4096;

// Every hit among the candidates in ROWID order.
Result<std::vector<SearchHit>> candidate_hits(sqlite::Database& db, const SchemaCaps& caps,
                                              const ChatSet& chats,
                                              const std::vector<std::int64_t>& candidates,
                                              const RowTests& tests) {
  if (auto filled = fill_candidate_table(db, candidates); !filled)
    return fail(std::move(filled).error());
  std::unique_ptr<Filings> filings;
  if (candidates.size() <= kFilingLookupsUpTo) {
    auto lookup = FilingLookup::prepare(db, caps, chats);
    if (!lookup) return fail(std::move(lookup).error());
    filings = std::move(lookup).value();
  } else {
    auto joins = read_joins(db, caps, chats, {RowidRange{}});
    if (!joins) return fail(std::move(joins).error());
    filings = std::make_unique<AllFilings>(std::move(joins->front()));
  }
  auto stmt = db.prepare(message_query(caps, true));
  if (!stmt) return fail(std::move(stmt).error());
  return decided_hits(db, *stmt, *filings, tests);
}

// Each hit's chat becomes its conversation; of the hits of one message (side by side) one per
// conversation stays, the first.
Status<> map_to_conversations(sqlite::Database& db, const SchemaCaps& caps,
                              std::vector<SearchHit>& hits) {
  Conversations conversations(db, caps);
  std::size_t kept = 0, message_start = 0;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    auto mapped = conversations.of(hits[i].chat_id);
    if (!mapped) return fail(std::move(mapped).error());
    hits[i].chat_id = *mapped;
    if (kept == 0 || hits[kept - 1].message_id != hits[i].message_id) message_start = kept;
    bool seen = std::any_of(hits.begin() + static_cast<std::ptrdiff_t>(message_start),
                            hits.begin() + static_cast<std::ptrdiff_t>(kept),
                            [&](const SearchHit& h) { return h.chat_id == *mapped; });
    if (seen) continue;
    if (kept != i) hits[kept] = std::move(hits[i]);
    ++kept;
  }
  hits.resize(kept);
  return ok();
}

void keep_newest(std::vector<SearchHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    if (!b.date_ms) return a.date_ms.has_value();
    return a.date_ms && *a.date_ms > *b.date_ms;
  });
  if (hits.size() > kMaxSearchHits) hits.resize(kMaxSearchHits);
}

}  // namespace

json::Json to_json(const SearchHit& hit) {
  json::Json out = json::Json::object();
  out["chat_id"] = hit.chat_id;
  out["message_id"] = hit.message_id;
  out["text"] = hit.text;
  out["date_ms"] = nullable(hit.date_ms);
  out["is_from_me"] = hit.is_from_me;
  out["sender"] = nullable(hit.sender);
  return out;
}

Result<std::vector<SearchHit>> search_messages_impl(const backup::OpenBackup& backup,
                                                    std::string_view query,
                                                    const SearchFilters& filters) {
  std::string q = util::to_lower(util::trim(query));
  if (q.empty() && !has_any_filter(filters)) return std::vector<SearchHit>();
  auto db = sms_connection(backup);
  if (!db) return fail(std::move(db).error());
  auto caps = SchemaCaps::detect(*db);
  if (!caps) return fail(std::move(caps).error());
  bool in_seconds = dates_in_seconds(backup);

  std::optional<std::vector<std::int64_t>> candidates;
  if (!q.empty()) candidates = search_index::candidates(backup, *db, q);
  Content content = content_of(filters.content);
  auto content_ids = content_set(*db, content);
  if (!content_ids) return fail(std::move(content_ids).error());
  auto chats = existing_chats(*db);
  if (!chats) return fail(std::move(chats).error());

  RowTests tests{q, filters, content, *content_ids, in_seconds};
  auto hits = candidates ? candidate_hits(*db, *caps, *chats, *candidates, tests)
                         : scan_hits(backup, *db, *caps, *chats, tests);
  if (!hits) return fail(std::move(hits).error());
  if (auto mapped = map_to_conversations(*db, *caps, *hits); !mapped)
    return fail(std::move(mapped).error());
  std::erase_if(*hits, [&](const SearchHit& hit) { return !wanted_conversation(hit.chat_id, filters); });
  keep_newest(*hits);
  return std::move(hits).value();
}

}  // namespace qv::messages
