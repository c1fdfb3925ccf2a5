// Filings of the search: the join tables read whole and split by ROWID range for a scan, or
// looked up per message for a few candidates; both leave out the same rows.
#include "messages/search/filings.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "messages/rows.h"

namespace qv::messages::search {
namespace {

// A join row whose ids are not integers files nothing, so it is never read.
constexpr const char* kIntegerIds =
    "typeof(message_id) = 'integer' AND typeof(chat_id) = 'integer'";

// Adds each row of `table` to the part of `parts` whose range of `ranges` holds its message id.
Status<> read_join(sqlite::Database& db, const char* table, const ChatSet& chats,
                   const std::vector<RowidRange>& ranges, std::vector<IdPairs*> parts,
                   const std::stop_token& stop) {
  // SQL parameters cannot stand for a table name, so it is spliced into the text; callers pass
  // only literals.
  QV_TRY_ASSIGN(auto stmt, db.prepare(std::string("SELECT message_id, chat_id FROM ") + table +
                                      " WHERE " + kIntegerIds));
  return sqlite::for_each_row(stmt, [&](sqlite::RowReader& r) {
    if (stop.stop_requested()) return sqlite::Walk::Stop;
    std::int64_t message = r.i64(0);
    std::int64_t chat = r.i64(1);
    if (!r.ok() || !chats.contains(chat)) return sqlite::Walk::Next;
    // upper_bound finds the first range starting after the message, so the one before it is the
    // only possible holder. With ranges 1-10 and 21-30, message 25 lands in part 1; 15 falls back
    // to 1-10 and is dropped for exceeding 10; 0 has no range before it. This needs ranges that
    // ascend and do not overlap.
    auto after =
        std::upper_bound(ranges.begin(), ranges.end(), message,
                         [](std::int64_t id, const RowidRange& range) { return id < range.first; });
    if (after == ranges.begin() || message > std::prev(after)->last) return sqlite::Walk::Next;
    parts[static_cast<std::size_t>(after - ranges.begin() - 1)]->emplace_back(message, chat);
    return sqlite::Walk::Next;
  });
}

// Carries the same integer test as read_join, so a lookup and a whole read agree on which rows
// count.
std::string chats_of_message_sql(const char* table) {
  return std::string("SELECT chat_id FROM ") + table + " WHERE message_id = ?1 AND " + kIntegerIds;
}

}  // namespace

Result<ChatSet> existing_chats(sqlite::Database& db) {
  QV_TRY_ASSIGN(auto stmt, db.prepare("SELECT ROWID FROM chat"));
  QV_TRY_ASSIGN(auto ids, ints_of_rows(stmt, 0));
  return ChatSet(ids.begin(), ids.end());
}

Result<std::vector<JoinRows>> read_joins(sqlite::Database& db, const SchemaCaps& caps,
                                         const ChatSet& chats,
                                         const std::vector<RowidRange>& ranges,
                                         std::stop_token stop) {
  // Sized in full before addresses are taken below: growing `rows` later would leave the pointers
  // in `live` and `recoverable` dangling.
  std::vector<JoinRows> rows(ranges.size());
  std::vector<IdPairs*> live, recoverable;
  for (auto& part : rows) {
    live.push_back(&part.live);
    recoverable.push_back(&part.recoverable);
  }
  QV_TRY(read_join(db, "chat_message_join", chats, ranges, live, stop));
  // Without this table the statement could not be prepared, so the recoverable parts stay empty
  // instead of failing the read.
  if (caps.has_recoverable_join) {
    QV_TRY(read_join(db, "chat_recoverable_message_join", chats, ranges, recoverable, stop));
  }
  return rows;
}

AllFilings::Column::Column(IdPairs pairs) {
  // Pairs order by message, then chat, which puts a message's chats side by side and ascending.
  // The duplicate removal below depends on it, since std::unique drops only neighbours.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  messages.reserve(pairs.size());
  chats.reserve(pairs.size());
  for (const auto& [message, chat] : pairs) {
    messages.push_back(message);
    chats.push_back(chat);
  }
}

// A cursor that only moves forward, so a whole range costs one pass over the rows. With messages
// {5, 5, 9} and chats {1, 3, 2}, asking for 5 gives {1, 3}, 7 gives nothing and 9 gives {2}. `at`
// stays on the message's first row, so asking for the same id again works, but a smaller id
// already passed comes back empty.
std::span<const std::int64_t> AllFilings::Column::chats_of(std::int64_t message_id) {
  while (at < messages.size() && messages[at] < message_id) ++at;
  std::size_t end = at;
  while (end < messages.size() && messages[end] == message_id) ++end;
  return std::span<const std::int64_t>(chats.data() + at, end - at);
}

AllFilings::AllFilings(JoinRows rows)
    : live_(std::move(rows.live)), recoverable_(std::move(rows.recoverable)) {}

// Live rows win, and the recoverable cursor then stays behind until a later message needs it. A
// message in neither table gets no chats yet `deleted` is true, so the flag means something only
// when `chats` is not empty.
Result<Filing> AllFilings::of(std::int64_t message_id) {
  if (auto live = live_.chats_of(message_id); !live.empty()) return Filing{live, false};
  return Filing{recoverable_.chats_of(message_id), true};
}

// The lookup keeps a reference to `chats`, which must outlive it.
Result<std::unique_ptr<Filings>> FilingLookup::prepare(sqlite::Database& db, const SchemaCaps& caps,
                                                       const ChatSet& chats) {
  // The constructor is private, out of reach of std::make_unique.
  std::unique_ptr<FilingLookup> lookup(new FilingLookup(chats));
  QV_TRY_ASSIGN(auto live, db.prepare(chats_of_message_sql("chat_message_join")));
  lookup->live_.emplace(std::move(live));
  if (caps.has_recoverable_join) {
    QV_TRY_ASSIGN(auto recoverable,
                  db.prepare(chats_of_message_sql("chat_recoverable_message_join")));
    lookup->recoverable_.emplace(std::move(recoverable));
  }
  return std::unique_ptr<Filings>(std::move(lookup));
}

// The chats of `stmt` for the message that exist, ascending and distinct, into found_.
Status<> FilingLookup::read_chats(sqlite::Statement& stmt, std::int64_t message_id) {
  // `found_` is the storage behind the Filing handed out last, so that span must no longer be used
  // from here on.
  found_.clear();
  // SQLite refuses to bind to a statement that is still mid-run, so the reset comes first.
  QV_TRY(stmt.reset());
  QV_TRY(stmt.bind_i64(1, message_id));
  QV_TRY_ASSIGN(auto chats, ints_of_rows(stmt, 0));
  std::copy_if(chats.begin(), chats.end(), std::back_inserter(found_),
               [&](std::int64_t chat) { return chats_.contains(chat); });
  std::sort(found_.begin(), found_.end());
  found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
  return ok();
}

// The recoverable table is asked only when no live chat is left after filtering: a message whose
// live rows all name vanished chats can still count as recoverable. Without that table, an unfiled
// message gets empty chats with `deleted` false.
Result<Filing> FilingLookup::of(std::int64_t message_id) {
  QV_TRY(read_chats(*live_, message_id));
  if (!found_.empty() || !recoverable_) return Filing{found_, false};
  QV_TRY(read_chats(*recoverable_, message_id));
  return Filing{found_, true};
}

}  // namespace qv::messages::search
