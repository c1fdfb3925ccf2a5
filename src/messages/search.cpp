// Search: candidates from the index (when it applies) in a temporary table, the messages read in
// ROWID order (the candidates, or every message in a few ROWID ranges read side by side against
// the join tables read once), the query and filters tested in code per row, hits mapped to
// conversations, sorted and cut to the newest 200.
#include "messages/search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <unordered_set>

#include "backup/reader.h"
#include "messages/sms_db.h"
#include "messages/chats.h"
#include "messages/dates.h"
#include "messages/nullable.h"
#include "messages/rowid_ranges.h"
#include "messages/schema.h"
#include "messages/search_index.h"
#include "messages/text.h"
#include "util/threads.h"
#include "util/unicode.h"

namespace qv::messages {
namespace {

using IdSet = std::unordered_set<std::int64_t>;

enum class Content { None, Photos, Videos, Attachments, Links };

constexpr std::array<std::string_view, 10> kPhotoExtensions = {
    "jpg", "png", "gif", "tif", "bmp", "heic", "heif", "jpeg", "webp", "tiff"};
constexpr std::array<std::string_view, 9> kVideoExtensions = {
    "mov", "mp4", "m4v", "avi", "3gp", "3g2", "mkv", "hevc", "webm"};

constexpr const char* kAttachmentSql =
    "SELECT maj.message_id, a.mime_type, a.filename FROM message_attachment_join maj "
    "JOIN attachment a ON a.ROWID = maj.attachment_id";

// ---- Filters ----

Content content_of(const std::optional<std::string>& content) {
  if (!content) return Content::None;
  if (*content == "photos") return Content::Photos;
  if (*content == "videos") return Content::Videos;
  if (*content == "attachments") return Content::Attachments;
  if (*content == "links") return Content::Links;
  return Content::None;
}

bool has_any_filter(const SearchFilters& f) {
  return f.chat_id || f.chat_ids || f.from_ms || f.to_ms || (f.content && !f.content->empty());
}

Result<std::vector<std::int64_t>> read_id_list(const json::Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<std::int64_t> ids;
  for (const auto& item : value) {
    auto id = json::read_i64(item);
    if (!id) return fail(std::move(id).error());
    ids.push_back(*id);
  }
  return ids;
}

// ---- Content set ----

template <std::size_t N>
bool is_kind(const std::optional<std::string>& mime, const std::optional<std::string>& filename,
             std::string_view mime_prefix, const std::array<std::string_view, N>& extensions) {
  if (mime && mime->starts_with(mime_prefix)) return true;
  if (!filename) return false;
  auto dot = filename->rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = util::to_lower(std::string_view(*filename).substr(dot + 1));
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

bool attachment_counts(Content content, const std::optional<std::string>& mime,
                       const std::optional<std::string>& filename) {
  if (content == Content::Photos) return is_kind(mime, filename, "image/", kPhotoExtensions);
  if (content == Content::Videos) return is_kind(mime, filename, "video/", kVideoExtensions);
  return true;
}

// The messages that carry an attachment of the wanted kind; none for the filters that need no set.
Result<std::optional<IdSet>> content_set(sqlite::Database& db, Content content) {
  if (content == Content::None || content == Content::Links) return std::optional<IdSet>();
  auto stmt = db.prepare(kAttachmentSql);
  if (!stmt) return fail(std::move(stmt).error());
  IdSet ids;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(std::move(step).error());
    if (*step == sqlite::Step::Done) return std::optional<IdSet>(std::move(ids));
    auto id = stmt->column_i64(0);
    if (!id) return fail(std::move(id).error());
    auto mime = stmt->column_text_or_null(1);
    if (!mime) return fail(std::move(mime).error());
    auto filename = stmt->column_text_or_null(2);
    if (!filename) return fail(std::move(filename).error());
    if (attachment_counts(content, *mime, *filename)) ids.insert(*id);
  }
}

// ---- Candidates ----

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
    if (auto s = insert->step(); !s) return fail(std::move(s).error());
  }
  return db.execute("COMMIT");
}

// ---- Where messages are filed ----

// A message is searched when it is filed under a chat: live (chat_message_join) or recoverable
// (chat_recoverable_message_join). It stands under its lowest live chat id, else its lowest
// recoverable one, and is deleted when it has no live filing. Join rows whose ids are not
// integers match no message and are left out.
struct Filing {
  std::int64_t chat_id = 0;
  bool deleted = false;
};

class Filings {
 public:
  virtual ~Filings() = default;
  virtual Result<std::optional<Filing>> of(std::int64_t message_id) = 0;
};

using IdPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (message id, chat id)

// The rows of both join tables whose message ids lie in one range, in the tables' order.
struct JoinRows {
  IdPairs live, recoverable;
};

// Adds each row of `table` to the part of `parts` whose range of `ranges` (ascending) holds its
// message id. A row whose ids are not both integers is skipped: it would match no message in a
// join either; so is a row of no range, whose message no scan reads.
Status<> read_join(sqlite::Database& db, const char* table, const std::vector<RowidRange>& ranges,
                   std::vector<IdPairs*> parts) {
  auto stmt = db.prepare(std::string("SELECT message_id, chat_id FROM ") + table);
  if (!stmt) return fail(std::move(stmt).error());
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(std::move(step).error());
    if (*step == sqlite::Step::Done) return ok();
    auto message = stmt->column_i64(0);
    auto chat = stmt->column_i64(1);
    if (!message || !chat) continue;
    auto after = std::upper_bound(ranges.begin(), ranges.end(), *message,
                                  [](std::int64_t id, const RowidRange& r) { return id < r.first; });
    if (after == ranges.begin() || *message > std::prev(after)->last) continue;
    parts[static_cast<std::size_t>(after - ranges.begin() - 1)]->emplace_back(*message, *chat);
  }
}

// The join tables read once, split by the ranges of a scan: one JoinRows per range.
Result<std::vector<JoinRows>> read_joins(sqlite::Database& db, const SchemaCaps& caps,
                                         const std::vector<RowidRange>& ranges) {
  std::vector<JoinRows> rows(ranges.size());
  std::vector<IdPairs*> live, recoverable;
  for (auto& part : rows) {
    live.push_back(&part.live);
    recoverable.push_back(&part.recoverable);
  }
  if (auto read = read_join(db, "chat_message_join", ranges, live); !read)
    return fail(std::move(read).error());
  if (caps.has_recoverable_join) {
    if (auto read = read_join(db, "chat_recoverable_message_join", ranges, recoverable); !read)
      return fail(std::move(read).error());
  }
  return rows;
}

// The lowest chat of each message of `pairs`, ascending by message id.
IdPairs lowest_chat_per_message(IdPairs pairs) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              pairs.end());
  return pairs;
}

// The filings of the messages of one range, for a scan that asks in ascending message id.
class AllFilings final : public Filings {
 public:
  explicit AllFilings(JoinRows rows)
      : live_(lowest_chat_per_message(std::move(rows.live))),
        recoverable_(lowest_chat_per_message(std::move(rows.recoverable))) {}

  Result<std::optional<Filing>> of(std::int64_t message_id) override {
    if (auto chat = advance(live_, live_at_, message_id)) return std::optional<Filing>({*chat, false});
    if (auto chat = advance(recoverable_, recoverable_at_, message_id))
      return std::optional<Filing>({*chat, true});
    return std::optional<Filing>();
  }

 private:
  static std::optional<std::int64_t> advance(const IdPairs& pairs, std::size_t& at,
                                             std::int64_t message_id) {
    while (at < pairs.size() && pairs[at].first < message_id) ++at;
    if (at < pairs.size() && pairs[at].first == message_id) return pairs[at].second;
    return std::nullopt;
  }

  IdPairs live_, recoverable_;
  std::size_t live_at_ = 0, recoverable_at_ = 0;
};

// The filings of a few messages, looked up one by one through the joins' message-id indexes.
class FilingLookup final : public Filings {
 public:
  static Result<std::unique_ptr<Filings>> prepare(sqlite::Database& db, const SchemaCaps& caps) {
    auto lookup = std::make_unique<FilingLookup>();
    auto live = db.prepare(lowest_chat_sql("chat_message_join"));
    if (!live) return fail(std::move(live).error());
    lookup->live_.emplace(std::move(live).value());
    if (caps.has_recoverable_join) {
      auto recoverable = db.prepare(lowest_chat_sql("chat_recoverable_message_join"));
      if (!recoverable) return fail(std::move(recoverable).error());
      lookup->recoverable_.emplace(std::move(recoverable).value());
    }
    return std::unique_ptr<Filings>(std::move(lookup));
  }

  Result<std::optional<Filing>> of(std::int64_t message_id) override {
    auto live = lowest_chat(*live_, message_id);
    if (!live) return fail(std::move(live).error());
    if (*live) return std::optional<Filing>({**live, false});
    if (!recoverable_) return std::optional<Filing>();
    auto recoverable = lowest_chat(*recoverable_, message_id);
    if (!recoverable) return fail(std::move(recoverable).error());
    if (*recoverable) return std::optional<Filing>({**recoverable, true});
    return std::optional<Filing>();
  }

 private:
  static std::string lowest_chat_sql(const char* table) {
    return std::string("SELECT MIN(chat_id) FROM ") + table +
           " WHERE message_id = ?1 AND typeof(chat_id) = 'integer'";
  }
  static Result<std::optional<std::int64_t>> lowest_chat(sqlite::Statement& stmt,
                                                         std::int64_t message_id) {
    if (auto r = stmt.reset(); !r) return fail(std::move(r).error());
    if (auto b = stmt.bind_i64(1, message_id); !b) return fail(std::move(b).error());
    if (auto s = stmt.step_to_row(); !s) return fail(std::move(s).error());
    return stmt.column_i64_or_null(0);
  }

  std::optional<sqlite::Statement> live_, recoverable_;
};

// ---- Senders ----

// The handle text of each sender, looked up once per handle row.
class Senders {
 public:
  explicit Senders(sqlite::Database& db) : db_(db) {}

  // `handle` none for a handle_id that is NULL or no integer: it matches no handle row.
  Result<std::optional<std::string>> of(std::optional<std::int64_t> handle) {
    if (!handle) return std::optional<std::string>();
    auto known = cache_.find(*handle);
    if (known != cache_.end()) return known->second;
    if (!lookup_) {
      auto stmt = db_.prepare("SELECT id FROM handle WHERE ROWID = ?1");
      if (!stmt) return fail(std::move(stmt).error());
      lookup_.emplace(std::move(stmt).value());
    }
    if (auto r = lookup_->reset(); !r) return fail(std::move(r).error());
    if (auto b = lookup_->bind_i64(1, *handle); !b) return fail(std::move(b).error());
    auto step = lookup_->step();
    if (!step) return fail(std::move(step).error());
    std::optional<std::string> id;
    if (*step == sqlite::Step::Row) {
      auto text = lookup_->column_text_or_null(0);
      if (!text) return fail(std::move(text).error());
      id = std::move(text).value();
    }
    cache_.emplace(*handle, id);
    return id;
  }

 private:
  sqlite::Database& db_;
  std::optional<sqlite::Statement> lookup_;
  std::map<std::int64_t, std::optional<std::string>> cache_;
};

// ---- Message rows ----

// One query shape for both ways, so a column fails with the same text whichever way it is read:
// the messages of a ROWID range (?1 to ?2) in ROWID order, or the candidates joined to their
// messages in the same order.
std::string message_query(const SchemaCaps& caps, bool with_candidates) {
  return std::string("SELECT m.ROWID, m.text, ") +
         column_or_null(caps.has_attributed_body, "m.attributedBody") +
         ", m.is_from_me, m.date, m.handle_id, " +
         column_or_null(caps.has_associated_type, "m.associated_message_type") +
         (with_candidates ? " FROM _fts_hits fh CROSS JOIN message m ON m.ROWID = fh.id ORDER BY fh.id"
                          : " FROM message m WHERE m.ROWID BETWEEN ?1 AND ?2 ORDER BY m.ROWID");
}

struct RowTests {
  std::string_view query;  // lower-cased; empty for none
  const SearchFilters& filters;
  Content content;
  const std::optional<IdSet>& content_ids;
  bool in_seconds;
};

bool is_reaction(std::optional<std::int64_t> type) {
  if (!type) return false;
  return (*type >= 2000 && *type <= 2007) || (*type >= 3000 && *type <= 3007);
}

bool text_matches(std::optional<std::string_view> text, std::string_view query) {
  if (query.empty()) return true;
  return text && util::lower_contains(*text, query);
}

bool within_dates(std::optional<std::int64_t> date_ms, const SearchFilters& f) {
  if (f.from_ms && (!date_ms || *date_ms < *f.from_ms)) return false;
  if (f.to_ms && (!date_ms || *date_ms > *f.to_ms)) return false;
  return true;
}

// The text rule on the row's text and attributed body; the body is read only when the text is
// NULL, and its text is kept in `from_body`. The stored text is seen in place: most rows are
// dropped right after. (A body of the wrong type elsewhere fails the index build, which reads
// every body, so the index is then not used and both ways read the same.)
Result<std::optional<std::string_view>> text_of_row(sqlite::Statement& s,
                                                    std::optional<std::string>& from_body) {
  auto stored = s.column_text_view_or_null(1);
  if (!stored) return fail(std::move(stored).error());
  if (*stored) return *stored;
  auto body = s.column_blob_or_null(2);
  if (!body) return fail(std::move(body).error());
  from_body = message_text(std::nullopt, *body);
  if (!from_body) return std::optional<std::string_view>();
  return std::optional<std::string_view>(*from_body);
}

// What a hit needs of a row whose text matches the query (or cannot be read). A column that
// cannot be read leaves its failure, kept until the row's filing says whether it counts.
struct MatchedRow {
  std::int64_t rowid = 0;
  std::optional<std::string> failure;  // of the first such column in the order they are tested
  std::optional<std::string> text;
  std::int64_t from_me = 0;
  std::int64_t date = 0;
  std::optional<std::int64_t> type;
  std::optional<std::int64_t> handle;  // none when NULL or no integer
};

// The current row when its text matches the query or cannot be read; none when it does not
// match. The text is tested before any other column is read: a row the index leaves out is never
// read past its text, so neither way can fail on a row that the other does not read.
std::optional<MatchedRow> matched_row(sqlite::Statement& s, std::int64_t rowid,
                                      std::string_view query) {
  std::optional<std::string> from_body;
  auto text = text_of_row(s, from_body);
  if (text && !text_matches(*text, query)) return std::nullopt;
  MatchedRow row;
  row.rowid = rowid;
  if (!text) {
    row.failure = std::move(text).error();
    return row;
  }
  if (*text) row.text = std::string(**text);
  auto from_me = s.column_i64(3);
  auto date = s.column_i64(4);
  auto type = s.column_i64_or_null(6);
  if (!from_me) {
    row.failure = std::move(from_me).error();
  } else if (!date) {
    row.failure = std::move(date).error();
  } else if (!type) {
    row.failure = std::move(type).error();
  } else {
    row.from_me = *from_me;
    row.date = *date;
    row.type = *type;
  }
  if (auto handle = s.column_i64_or_null(5); handle && *handle) row.handle = **handle;
  return row;
}

// The hit of a matched row filed under `filing`, none when a filter drops it.
Result<std::optional<SearchHit>> hit_of(MatchedRow& row, const Filing& filing, Senders& senders,
                                        const RowTests& t) {
  if (row.failure) return fail(std::move(*row.failure));
  std::optional<std::int64_t> date_ms = apple_date_to_ms(row.date, t.in_seconds);
  const std::optional<std::string>& text = row.text;
  if (is_reaction(row.type)) return std::optional<SearchHit>();
  if (filing.deleted && !t.filters.include_deleted) return std::optional<SearchHit>();
  if (t.content_ids && !t.content_ids->contains(row.rowid)) return std::optional<SearchHit>();
  if (!within_dates(date_ms, t.filters)) return std::optional<SearchHit>();
  if (t.content == Content::Links && !(text && text_has_link(*text))) return std::optional<SearchHit>();

  SearchHit hit{filing.chat_id, row.rowid, std::move(row.text).value_or(std::string()), date_ms,
                row.from_me != 0, std::nullopt};
  if (!hit.is_from_me) {
    auto sender = senders.of(row.handle);
    if (!sender) return fail(std::move(sender).error());
    hit.sender = std::move(sender).value();
  }
  return std::optional<SearchHit>(std::move(hit));
}

// The hits of message rows given in ROWID order, one per message. With the filings at hand a
// row is decided as it comes, its filing asked first. Without them (the join tables may still be
// being read) a row whose text matches waits aside with its columns until they come, and one
// whose text does not is dropped, as it would be under any filing.
class HitCollector {
 public:
  HitCollector(Senders& senders, const RowTests& tests) : senders_(senders), tests_(tests) {}

  Status<> add(sqlite::Statement& s, Filings* filings) {
    auto rowid = s.column_i64(0);
    if (!rowid) return fail(std::move(rowid).error());
    if (!filings) {
      if (auto row = matched_row(s, *rowid, tests_.query)) waiting_.push_back(std::move(*row));
      return ok();
    }
    auto filing = filings->of(*rowid);
    if (!filing) return fail(std::move(filing).error());
    if (!*filing) return ok();
    auto row = matched_row(s, *rowid, tests_.query);
    if (!row) return ok();
    return keep(*row, **filing);
  }

  // Decides the rows waiting aside, before any row that comes after them.
  Status<> decide_waiting(Filings& filings) {
    for (auto& row : waiting_) {
      auto filing = filings.of(row.rowid);
      if (!filing) return fail(std::move(filing).error());
      if (!*filing) continue;
      if (auto kept = keep(row, **filing); !kept) return kept;
    }
    std::vector<MatchedRow>().swap(waiting_);
    return ok();
  }

  std::size_t waiting() const { return waiting_.size(); }
  std::vector<SearchHit> take() { return std::move(hits_); }

 private:
  Status<> keep(MatchedRow& row, const Filing& filing) {
    auto hit = hit_of(row, filing, senders_, tests_);
    if (!hit) return fail(std::move(hit).error());
    if (*hit) hits_.push_back(std::move(**hit));
    return ok();
  }

  Senders& senders_;
  const RowTests& tests_;
  std::vector<MatchedRow> waiting_;
  std::vector<SearchHit> hits_;
};

// Up to this many candidates their filings are looked up one by one; beyond, reading the join
// tables whole is cheaper.
constexpr std::size_t kFilingLookupsUpTo = 4096;

// The hits of the rows of `stmt` (read through `db`), each decided as it comes.
Result<std::vector<SearchHit>> decided_hits(sqlite::Database& db, sqlite::Statement& stmt,
                                            Filings& filings, const RowTests& tests) {
  Senders senders(db);
  HitCollector collector(senders, tests);
  for (;;) {
    auto step = stmt.step();
    if (!step) return fail(std::move(step).error());
    if (*step == sqlite::Step::Done) return collector.take();
    if (auto added = collector.add(stmt, &filings); !added) return fail(std::move(added).error());
  }
}

// Every hit among the candidates in ROWID order, one per message.
Result<std::vector<SearchHit>> candidate_hits(sqlite::Database& db, const SchemaCaps& caps,
                                              const std::vector<std::int64_t>& candidates,
                                              const RowTests& tests) {
  if (auto filled = fill_candidate_table(db, candidates); !filled)
    return fail(std::move(filled).error());
  std::unique_ptr<Filings> filings;
  if (candidates.size() <= kFilingLookupsUpTo) {
    auto lookup = FilingLookup::prepare(db, caps);
    if (!lookup) return fail(std::move(lookup).error());
    filings = std::move(lookup).value();
  } else {
    auto joins = read_joins(db, caps, {RowidRange{}});
    if (!joins) return fail(std::move(joins).error());
    filings = std::make_unique<AllFilings>(std::move(joins->front()));
  }
  auto stmt = db.prepare(message_query(caps, true));
  if (!stmt) return fail(std::move(stmt).error());
  return decided_hits(db, *stmt, *filings, tests);
}

// Prepares the message query of a scan for the messages of `range`.
Result<sqlite::Statement> range_query(sqlite::Database& db, const SchemaCaps& caps,
                                      RowidRange range) {
  auto stmt = db.prepare(message_query(caps, false));
  if (!stmt) return fail(std::move(stmt).error());
  if (auto b = stmt->bind_i64(1, range.first); !b) return fail(std::move(b).error());
  if (auto b = stmt->bind_i64(2, range.last); !b) return fail(std::move(b).error());
  return stmt;
}

// Every hit of the messages in `range` in ROWID order, one per message, on this thread alone:
// the join tables first, then the messages.
Result<std::vector<SearchHit>> one_range_hits(sqlite::Database& db, const SchemaCaps& caps,
                                              RowidRange range, const RowTests& tests) {
  auto joins = read_joins(db, caps, {range});
  if (!joins) return fail(std::move(joins).error());
  AllFilings filings(std::move(joins->front()));
  auto stmt = range_query(db, caps, range);
  if (!stmt) return fail(std::move(stmt).error());
  return decided_hits(db, *stmt, filings, tests);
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

// Every hit of the messages in `range` (part `part` of the scan) in ROWID order, one per message,
// read through `db`. Rows wait aside (see HitCollector) until the range ends or kMostRowsWaiting
// of them wait, then the range takes its filings and decides the rest as they come. When the
// join tables fail, the scan fails with their text whatever its ranges answer: the range then
// answers nothing.
Result<std::vector<SearchHit>> range_hits(sqlite::Database& db, const SchemaCaps& caps,
                                          JoinsBeingRead& joins, std::size_t part,
                                          RowidRange range, const RowTests& tests) {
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
      if (auto taken = take_filings(); !taken) return fail(std::move(taken).error());
    }
    return fail(std::move(error));
  };

  auto stmt = range_query(db, caps, range);
  if (!stmt) return failed(std::move(stmt).error());
  for (;;) {
    auto step = stmt->step();
    if (!step) return failed(std::move(step).error());
    if (*step == sqlite::Step::Done) break;
    if (auto added = collector.add(*stmt, filings ? &*filings : nullptr); !added)
      return failed(std::move(added).error());
    if (!filings && collector.waiting() >= kMostRowsWaiting) {
      if (auto taken = take_filings(); !taken) return fail(std::move(taken).error());
      if (joins_failed) return std::vector<SearchHit>();
    }
  }
  if (!filings) {
    if (auto taken = take_filings(); !taken) return fail(std::move(taken).error());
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

// Every hit of every message in ROWID order, one per message. With more than one range of
// scan_ranges: the join tables read on a thread of their own, the ranges side by side (the first
// through `db` on this thread, every other one on a thread of its own), each thread with a
// connection of its own, the hits put together in range order. A failure of the join tables
// fails the scan first, then the first failing range in range order, as one pass in ROWID order
// would.
Result<std::vector<SearchHit>> scan_hits(const backup::OpenBackup& backup, sqlite::Database& db,
                                         const SchemaCaps& caps, const RowTests& tests) {
  auto ranges = scan_ranges(db);
  if (!ranges) {
    // The join tables fail first, as they do when read before the messages.
    if (auto joins = read_joins(db, caps, {}); !joins) return fail(std::move(joins).error());
    return fail(std::move(ranges).error());
  }
  if (ranges->size() == 1) return one_range_hits(db, caps, ranges->front(), tests);
  std::vector<sqlite::Database> connections;  // the join tables' first, then the ranges' after the first
  for (std::size_t k = 0; k < ranges->size(); ++k) {
    auto connection = messages::sms_connection(backup);
    if (!connection) return fail(std::move(connection).error());
    connections.push_back(std::move(connection).value());
  }

  JoinsBeingRead joins;
  std::vector<Result<std::vector<SearchHit>>> results(ranges->size(), std::vector<SearchHit>());
  auto read_range = [&](std::size_t k) {
    results[k] = range_hits(k == 0 ? db : connections[k], caps, joins, k, (*ranges)[k], tests);
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(ranges->size());
    util::start_or_run(threads, [&] { joins.publish(read_joins(connections[0], caps, *ranges)); });
    for (std::size_t k = 1; k < ranges->size(); ++k) util::start_or_run(threads, [&, k] { read_range(k); });
    read_range(0);
  }

  if (const auto& read = joins.wait(); !read) return fail(read.error());
  std::size_t total = 0;
  for (auto& result : results) {
    if (!result) return fail(std::move(result).error());
    total += result->size();
  }
  std::vector<SearchHit> hits;
  hits.reserve(total);
  for (auto& result : results) {
    std::move(result->begin(), result->end(), std::back_inserter(hits));
    std::vector<SearchHit>().swap(*result);
  }
  return hits;
}

// ---- Conversations ----

Result<std::int64_t> last_message_date(sqlite::Database& db, const SchemaCaps& caps,
                                       std::int64_t chat_id) {
  auto stmt = db.prepare("SELECT " + last_message_date_expr(caps) + " FROM chat c WHERE c.ROWID = ?1");
  if (!stmt) return fail(std::move(stmt).error());
  if (auto b = stmt->bind_i64(1, chat_id); !b) return fail(std::move(b).error());
  if (auto s = stmt->step_to_row(); !s) return fail(std::move(s).error());
  auto value = stmt->column_i64_or_null(0);
  if (!value) return fail(std::move(value).error());
  return value->value_or(std::numeric_limits<std::int64_t>::min());
}

// The sibling chat with the newest last message; the earlier one in list order wins a tie.
Result<std::int64_t> conversation_of(sqlite::Database& db, const SchemaCaps& caps,
                                     std::int64_t chat_id) {
  auto siblings = sibling_chat_ids(db, chat_id);
  if (!siblings) return fail(std::move(siblings).error());
  if (siblings->size() < 2) return chat_id;
  std::int64_t choice = chat_id;
  std::int64_t best = std::numeric_limits<std::int64_t>::min();
  for (std::int64_t sibling : *siblings) {
    auto date = last_message_date(db, caps, sibling);
    if (!date) return fail(std::move(date).error());
    if (*date > best) {
      choice = sibling;
      best = *date;
    }
  }
  return choice;
}

Status<> map_to_conversations(sqlite::Database& db, const SchemaCaps& caps,
                              std::vector<SearchHit>& hits) {
  std::map<std::int64_t, std::int64_t> conversation;
  for (auto& hit : hits) {
    auto known = conversation.find(hit.chat_id);
    if (known == conversation.end()) {
      auto mapped = conversation_of(db, caps, hit.chat_id);
      if (!mapped) return fail(std::move(mapped).error());
      known = conversation.emplace(hit.chat_id, *mapped).first;
    }
    hit.chat_id = known->second;
  }
  return ok();
}

void keep_wanted_conversations(std::vector<SearchHit>& hits, const SearchFilters& f) {
  std::erase_if(hits, [&](const SearchHit& hit) {
    if (f.chat_id && hit.chat_id != *f.chat_id) return true;
    return f.chat_ids &&
           std::find(f.chat_ids->begin(), f.chat_ids->end(), hit.chat_id) == f.chat_ids->end();
  });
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

Result<SearchFilters> read_search_filters(const json::Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct SearchFilters"));
  SearchFilters f;
  auto chat_id = json::optional_field<std::int64_t>(value, "chat_id");
  if (!chat_id) return fail(std::move(chat_id).error());
  f.chat_id = *chat_id;
  if (const json::Json* ids = json::member(value, "chat_ids"); ids && !ids->is_null()) {
    auto list = read_id_list(*ids);
    if (!list) return fail(std::move(list).error());
    f.chat_ids = std::move(list).value();
  }
  auto from_ms = json::optional_field<std::int64_t>(value, "from_ms");
  if (!from_ms) return fail(std::move(from_ms).error());
  f.from_ms = *from_ms;
  auto to_ms = json::optional_field<std::int64_t>(value, "to_ms");
  if (!to_ms) return fail(std::move(to_ms).error());
  f.to_ms = *to_ms;
  auto content = json::optional_field<std::string>(value, "content");
  if (!content) return fail(std::move(content).error());
  f.content = std::move(content).value();
  if (const json::Json* deleted = json::member(value, "include_deleted")) {
    auto flag = json::read_bool(*deleted);
    if (!flag) return fail(std::move(flag).error());
    f.include_deleted = *flag;
  }
  return f;
}

Result<std::vector<SearchHit>> search_messages_impl(const backup::OpenBackup& backup,
                                                    std::string_view query,
                                                    const SearchFilters& filters) {
  std::string q = util::to_lower(util::trim(query));
  if (q.empty() && !has_any_filter(filters)) return std::vector<SearchHit>();
  auto db = messages::sms_connection(backup);
  if (!db) return fail(std::move(db).error());
  auto caps = SchemaCaps::detect(*db);
  if (!caps) return fail(std::move(caps).error());
  bool in_seconds = dates_in_seconds(backup);

  std::optional<std::vector<std::int64_t>> candidates;
  if (!q.empty()) candidates = search_index::candidates(backup, *db, q);
  Content content = content_of(filters.content);
  auto content_ids = content_set(*db, content);
  if (!content_ids) return fail(std::move(content_ids).error());

  RowTests tests{q, filters, content, *content_ids, in_seconds};
  auto hits = candidates ? candidate_hits(*db, *caps, *candidates, tests)
                         : scan_hits(backup, *db, *caps, tests);
  if (!hits) return fail(std::move(hits).error());
  if (auto mapped = map_to_conversations(*db, *caps, *hits); !mapped)
    return fail(std::move(mapped).error());
  keep_wanted_conversations(*hits, filters);
  keep_newest(*hits);
  return std::move(hits).value();
}

}  // namespace qv::messages
