// The conversation rule: the chat list's order decides which sibling chat represents a
// conversation, for the chat list itself and for the chat id of every search hit.
#include "messages/conversations.h"

#include <vector>

#include "messages/chats.h"

namespace qv::messages {

bool ranks_before(const ChatRank& a, const ChatRank& b) {
  if (a.last_date != b.last_date) {
    if (!b.last_date) return true;
    if (!a.last_date) return false;
    return *a.last_date > *b.last_date;
  }
  return a.id < b.id;
}

Result<std::optional<std::int64_t>> Conversations::last_date(std::int64_t chat_id) {
  if (!last_date_) {
    QV_TRY_ASSIGN(auto stmt, db_.prepare("SELECT " + last_message_date_expr(caps_) +
                                         " FROM chat c WHERE c.ROWID = ?1"));
    last_date_.emplace(std::move(stmt));
  }
  QV_TRY(last_date_->reset());
  QV_TRY(last_date_->bind_i64(1, chat_id));
  return sqlite::read_first_row(*last_date_, [](sqlite::RowReader& r) { return r.i64_or_null(0); });
}

Result<std::int64_t> Conversations::of(std::int64_t chat_id) {
  if (auto known = known_.find(chat_id); known != known_.end()) return known->second;
  QV_TRY_ASSIGN(auto siblings, siblings_.of(chat_id));
  ChatRank best{chat_id, std::nullopt};
  if (siblings.size() > 1) {
    for (std::int64_t sibling : siblings) {
      QV_TRY_ASSIGN(auto date, last_date(sibling));
      ChatRank rank{sibling, date};
      if (rank.last_date && (!best.last_date || ranks_before(rank, best))) best = rank;
    }
  }
  // Siblings are siblings of each other: the whole group maps to the same chat.
  for (std::int64_t sibling : siblings) known_[sibling] = best.id;
  return best.id;
}

}  // namespace qv::messages
