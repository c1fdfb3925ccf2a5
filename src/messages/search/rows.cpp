// Row tests of the search: the text first (most rows end there), then the other columns, the
// filters in order, and the sender looked up for a received message that is a hit.
#include "messages/search/rows.h"

#include "messages/dates.h"
#include "messages/text.h"
#include "util/unicode.h"

namespace qv::messages::search {
namespace {

// A handle_id that is no integer matches no handle row: it reads as NULL.
constexpr const char* kHandleIdColumn =
    "CASE WHEN typeof(m.handle_id) = 'integer' THEN m.handle_id END";

bool is_reaction(std::optional<std::int64_t> type) {
  if (!type) return false;
  return (*type >= 2000 && *type <= 2007) || (*type >= 3000 && *type <= 3007);
}

bool text_matches(std::optional<std::string_view> text, std::string_view query) {
  if (query.empty()) return true;
  return text && util::lower_contains(*text, query);
}

// The current row when its text matches the query or cannot be read; none when it does not
// match. The text is tested before any other column is read: a row the index leaves out is never
// read past its text, so neither way can fail on a row that the other does not read. (The index
// build reads every row's text by the same rule, so a text that cannot be read fails the build,
// and the index is then not used: both ways read the same.)
std::optional<MatchedRow> matched_row(sqlite::Statement& s, std::int64_t rowid,
                                      std::string_view query) {
  std::optional<std::string> from_body;
  auto text = row_text(s, 1, 2, from_body);
  if (text && !text_matches(text->text, query)) return std::nullopt;
  MatchedRow row;
  row.rowid = rowid;
  if (!text) {
    row.failure = std::move(text).error();
    return row;
  }
  if (text->text) row.text = std::string(*text->text);
  sqlite::RowReader r(s);
  row.from_me = r.i64(3);
  row.date = r.i64(4);
  row.type = r.i64_or_null(6);
  row.handle = r.i64_or_null(5);
  if (auto read = std::move(r).finish(Unit{}); !read) row.failure = std::move(read).error();
  return row;
}

// The hit of a matched row, none when a filter drops it; its chat is set by the caller.
Result<std::optional<SearchHit>> hit_of(MatchedRow& row, bool deleted, Senders& senders,
                                        const RowTests& t) {
  if (row.failure) return fail(std::move(*row.failure));
  std::optional<std::int64_t> date_ms = apple_date_to_ms(row.date, t.in_seconds);
  const std::optional<std::string>& text = row.text;
  if (is_reaction(row.type)) return std::optional<SearchHit>();
  if (deleted && !t.filters.include_deleted) return std::optional<SearchHit>();
  if (t.content_ids && !t.content_ids->contains(row.rowid)) return std::optional<SearchHit>();
  if (!within_dates(date_ms, t.filters)) return std::optional<SearchHit>();
  if (t.content == Content::Links && !(text && text_has_link(*text)))
    return std::optional<SearchHit>();

  SearchHit hit{0,       row.rowid,        std::move(row.text).value_or(std::string()),
                date_ms, row.from_me != 0, std::nullopt};
  if (!hit.is_from_me) {
    QV_TRY_ASSIGN(hit.sender, senders.of(row.handle));
  }
  return std::optional<SearchHit>(std::move(hit));
}

// Column 0 of a row of message_query.
Result<std::int64_t> rowid_of(sqlite::Statement& s) {
  sqlite::RowReader r(s);
  std::int64_t rowid = r.i64(0);
  return std::move(r).finish(rowid);
}

}  // namespace

std::string message_query(const SchemaCaps& caps, RowOrder order) {
  std::string columns = std::string("SELECT m.ROWID, m.text, ") +
                        column_or_null(caps.has_attributed_body, "m.attributedBody") +
                        ", m.is_from_me, m.date, " + kHandleIdColumn + ", " +
                        column_or_null(caps.has_associated_type, "m.associated_message_type");
  switch (order) {
    case RowOrder::RangeByRowid:
      return columns + " FROM message m WHERE m.ROWID BETWEEN ?1 AND ?2 ORDER BY m.ROWID";
    case RowOrder::CandidatesByRowid:
      return columns + " FROM _fts_hits fh CROSS JOIN message m ON m.ROWID = fh.id ORDER BY fh.id";
    case RowOrder::NewestFirst:
      return columns + " FROM message m WHERE (m.ROWID >> 7 & ?1) = ?2 ORDER BY m.date DESC";
  }
  return columns;
}

Result<std::optional<std::string>> Senders::of(std::optional<std::int64_t> handle) {
  if (!handle) return std::optional<std::string>();
  auto known = cache_.find(*handle);
  if (known != cache_.end()) return known->second;
  if (!lookup_) {
    QV_TRY_ASSIGN(auto stmt, db_.prepare("SELECT id FROM handle WHERE ROWID = ?1"));
    lookup_.emplace(std::move(stmt));
  }
  QV_TRY(lookup_->reset());
  QV_TRY(lookup_->bind_i64(1, *handle));
  std::optional<std::string> id;
  QV_TRY(sqlite::for_each_row(*lookup_, [&](sqlite::RowReader& r) {
    id = r.text_or_null(0);
    return sqlite::Walk::Stop;
  }));
  cache_.emplace(*handle, id);
  return id;
}

Status<> HitCollector::add(sqlite::Statement& s, Filings* filings) {
  QV_TRY_ASSIGN(std::int64_t rowid, rowid_of(s));
  if (!filings) {
    if (auto row = matched_row(s, rowid, tests_.query)) waiting_.push_back(std::move(*row));
    return ok();
  }
  QV_TRY_ASSIGN(Filing filing, filings->of(rowid));
  if (filing.chats.empty()) return ok();
  auto row = matched_row(s, rowid, tests_.query);
  if (!row) return ok();
  return keep(*row, filing);
}

Status<> HitCollector::decide_waiting(Filings& filings) {
  for (auto& row : waiting_) {
    QV_TRY_ASSIGN(Filing filing, filings.of(row.rowid));
    if (filing.chats.empty()) continue;
    QV_TRY(keep(row, filing));
  }
  std::vector<MatchedRow>().swap(waiting_);
  return ok();
}

Status<> HitCollector::keep(MatchedRow& row, const Filing& filing) {
  QV_TRY_ASSIGN(auto hit, hit_of(row, filing.deleted, senders_, tests_));
  if (!hit) return ok();
  for (std::size_t k = 1; k < filing.chats.size(); ++k) {
    hits_.push_back(*hit);
    hits_.back().chat_id = filing.chats[k - 1];
  }
  hit->chat_id = filing.chats.back();
  hits_.push_back(std::move(*hit));
  return ok();
}

Result<std::vector<SearchHit>> decided_hits(sqlite::Database& db, sqlite::Statement& stmt,
                                            Filings& filings, const RowTests& tests) {
  Senders senders(db);
  HitCollector collector(senders, tests);
  QV_TRY(sqlite::for_each_row(stmt,
                              [&](sqlite::RowReader&) { return collector.add(stmt, &filings); }));
  return collector.take();
}

}  // namespace qv::messages::search
