// Search: candidates from the index (when it applies) in a temporary table, the messages read in
// ROWID order (the candidates, or every message in one pass against the join tables read once),
// the query and filters tested in code per row, hits mapped to conversations, sorted and cut to
// the newest 200.
#include "messages/search.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <unordered_set>

#include "backup/reader.h"
#include "messages/chats.h"
#include "messages/dates.h"
#include "messages/nullable.h"
#include "messages/schema.h"
#include "messages/search_index.h"
#include "messages/text.h"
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

// A row whose ids are not both integers is skipped: it would match no message in a join either.
Result<IdPairs> lowest_chat_per_message(sqlite::Database& db, const char* table) {
  auto stmt = db.prepare(std::string("SELECT message_id, chat_id FROM ") + table);
  if (!stmt) return fail(std::move(stmt).error());
  IdPairs pairs;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(std::move(step).error());
    if (*step == sqlite::Step::Done) break;
    auto message = stmt->column_i64(0);
    auto chat = stmt->column_i64(1);
    if (message && chat) pairs.emplace_back(*message, *chat);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              pairs.end());
  return pairs;
}

// Every filing read at once, for a scan that asks in ascending message id.
class AllFilings final : public Filings {
 public:
  static Result<std::unique_ptr<Filings>> read(sqlite::Database& db, const SchemaCaps& caps) {
    auto filings = std::make_unique<AllFilings>();
    auto live = lowest_chat_per_message(db, "chat_message_join");
    if (!live) return fail(std::move(live).error());
    filings->live_ = std::move(live).value();
    if (caps.has_recoverable_join) {
      auto recoverable = lowest_chat_per_message(db, "chat_recoverable_message_join");
      if (!recoverable) return fail(std::move(recoverable).error());
      filings->recoverable_ = std::move(recoverable).value();
    }
    return std::unique_ptr<Filings>(std::move(filings));
  }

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

  // A handle_id that is no integer matches no handle row, like NULL.
  Result<std::optional<std::string>> of(sqlite::Statement& row, int column) {
    auto handle = row.column_i64_or_null(column);
    if (!handle || !*handle) return std::optional<std::string>();
    auto known = cache_.find(**handle);
    if (known != cache_.end()) return known->second;
    if (!lookup_) {
      auto stmt = db_.prepare("SELECT id FROM handle WHERE ROWID = ?1");
      if (!stmt) return fail(std::move(stmt).error());
      lookup_.emplace(std::move(stmt).value());
    }
    if (auto r = lookup_->reset(); !r) return fail(std::move(r).error());
    if (auto b = lookup_->bind_i64(1, **handle); !b) return fail(std::move(b).error());
    auto step = lookup_->step();
    if (!step) return fail(std::move(step).error());
    std::optional<std::string> id;
    if (*step == sqlite::Step::Row) {
      auto text = lookup_->column_text_or_null(0);
      if (!text) return fail(std::move(text).error());
      id = std::move(text).value();
    }
    cache_.emplace(**handle, id);
    return id;
  }

 private:
  sqlite::Database& db_;
  std::optional<sqlite::Statement> lookup_;
  std::map<std::int64_t, std::optional<std::string>> cache_;
};

// ---- Message rows ----

// One query shape for both ways, so a column fails with the same text whichever way it is read:
// every message in ROWID order, or the candidates joined to their messages in the same order.
std::string message_query(const SchemaCaps& caps, bool with_candidates) {
  return std::string("SELECT m.ROWID, m.text, ") +
         column_or_null(caps.has_attributed_body, "m.attributedBody") +
         ", m.is_from_me, m.date, m.handle_id, " +
         column_or_null(caps.has_associated_type, "m.associated_message_type") +
         (with_candidates ? " FROM _fts_hits fh CROSS JOIN message m ON m.ROWID = fh.id ORDER BY fh.id"
                          : " FROM message m ORDER BY m.ROWID");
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

bool text_matches(const std::optional<std::string>& text, std::string_view query) {
  if (query.empty()) return true;
  return text && util::to_lower(*text).find(query) != std::string::npos;
}

bool within_dates(std::optional<std::int64_t> date_ms, const SearchFilters& f) {
  if (f.from_ms && (!date_ms || *date_ms < *f.from_ms)) return false;
  if (f.to_ms && (!date_ms || *date_ms > *f.to_ms)) return false;
  return true;
}

// The text rule on the row's text and attributed body; the body is read only when the text is
// NULL. (A body of the wrong type elsewhere fails the index build, which reads every body, so
// the index is then not used and both ways read the same.)
Result<std::optional<std::string>> text_of_row(sqlite::Statement& s) {
  auto stored = s.column_text_or_null(1);
  if (!stored) return fail(std::move(stored).error());
  if (*stored) return std::move(stored).value();
  auto body = s.column_blob_or_null(2);
  if (!body) return fail(std::move(body).error());
  return message_text(std::nullopt, *body);
}

struct RowReaders {
  Filings& filings;
  Senders& senders;
};

// The hit of the current row, none when a test drops it. The text is tested before any other
// column is read: a row the index leaves out is never read past its text, so neither way can
// fail on a row that the other does not read.
Result<std::optional<SearchHit>> hit_of_row(sqlite::Statement& s, RowReaders& r, const RowTests& t) {
  auto rowid = s.column_i64(0);
  if (!rowid) return fail(std::move(rowid).error());
  auto filing = r.filings.of(*rowid);
  if (!filing) return fail(std::move(filing).error());
  if (!*filing) return std::optional<SearchHit>();
  auto text = text_of_row(s);
  if (!text) return fail(std::move(text).error());
  if (!text_matches(*text, t.query)) return std::optional<SearchHit>();

  auto from_me = s.column_i64(3);
  if (!from_me) return fail(std::move(from_me).error());
  auto date = s.column_i64(4);
  if (!date) return fail(std::move(date).error());
  auto type = s.column_i64_or_null(6);
  if (!type) return fail(std::move(type).error());

  std::optional<std::int64_t> date_ms = apple_date_to_ms(*date, t.in_seconds);
  if (is_reaction(*type)) return std::optional<SearchHit>();
  if ((*filing)->deleted && !t.filters.include_deleted) return std::optional<SearchHit>();
  if (t.content_ids && !t.content_ids->contains(*rowid)) return std::optional<SearchHit>();
  if (!within_dates(date_ms, t.filters)) return std::optional<SearchHit>();
  if (t.content == Content::Links && !(*text && text_has_link(**text)))
    return std::optional<SearchHit>();

  SearchHit hit{(*filing)->chat_id, *rowid, text->value_or(std::string()), date_ms, *from_me != 0,
                std::nullopt};
  if (!hit.is_from_me) {
    auto sender = r.senders.of(s, 5);
    if (!sender) return fail(std::move(sender).error());
    hit.sender = std::move(sender).value();
  }
  return std::optional<SearchHit>(std::move(hit));
}

// Up to this many candidates their filings are looked up one by one; beyond, reading the join
// tables whole is cheaper.
constexpr std::size_t kFilingLookupsUpTo = 4096;

// Every hit in ROWID order, one per message; `candidates` none reads every message.
Result<std::vector<SearchHit>> matching_rows(sqlite::Database& db, const SchemaCaps& caps,
                                             const std::optional<std::vector<std::int64_t>>& candidates,
                                             const RowTests& tests) {
  bool with_candidates = candidates.has_value();
  auto filings = with_candidates && candidates->size() <= kFilingLookupsUpTo
                     ? FilingLookup::prepare(db, caps)
                     : AllFilings::read(db, caps);
  if (!filings) return fail(std::move(filings).error());
  Senders senders(db);
  RowReaders readers{**filings, senders};
  auto stmt = db.prepare(message_query(caps, with_candidates));
  if (!stmt) return fail(std::move(stmt).error());
  std::vector<SearchHit> hits;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(std::move(step).error());
    if (*step == sqlite::Step::Done) return hits;
    auto hit = hit_of_row(*stmt, readers, tests);
    if (!hit) return fail(std::move(hit).error());
    if (*hit) hits.push_back(std::move(**hit));
  }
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
  auto db = backup.sms_connection();
  if (!db) return fail(std::move(db).error());
  auto caps = SchemaCaps::detect(*db);
  if (!caps) return fail(std::move(caps).error());
  bool in_seconds = dates_in_seconds(backup);

  std::optional<std::vector<std::int64_t>> candidates;
  if (!q.empty()) candidates = search_index::candidates(backup, *db, q);
  Content content = content_of(filters.content);
  auto content_ids = content_set(*db, content);
  if (!content_ids) return fail(std::move(content_ids).error());
  if (candidates) {
    if (auto filled = fill_candidate_table(*db, *candidates); !filled)
      return fail(std::move(filled).error());
  }

  RowTests tests{q, filters, content, *content_ids, in_seconds};
  auto hits = matching_rows(*db, *caps, candidates, tests);
  if (!hits) return fail(std::move(hits).error());
  if (auto mapped = map_to_conversations(*db, *caps, *hits); !mapped)
    return fail(std::move(mapped).error());
  keep_wanted_conversations(*hits, filters);
  keep_newest(*hits);
  return std::move(hits).value();
}

}  // namespace qv::messages
