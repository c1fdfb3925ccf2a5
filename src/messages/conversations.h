// Which chat stands for a conversation: the one rule that the chat list and the search share.
// One-to-one chats with the same participants are one conversation (sibling_chat_ids), shown
// under the chat that comes first in the chat list's order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "messages/chats.h"
#include "messages/schema.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace qv::messages {

// A chat as the chat list orders it.
struct ChatRank {
  std::int64_t id = 0;
  std::optional<std::int64_t> last_date;  // stored last-message date; none for a chat without messages
};

// The chat list's order: the newest last-message date first, equal dates by ascending chat id,
// chats without a date last. The first chat of a conversation in this order represents it.
bool ranks_before(const ChatRank& a, const ChatRank& b);

// The conversation of each chat of one connection, each sibling group looked up once. Not for use
// on two threads at once.
class Conversations {
 public:
  Conversations(sqlite::Database& db, const SchemaCaps& caps)
      : db_(db), caps_(caps), siblings_(db) {}

  // The id that the chat list gives the conversation of `chat_id` (a chat that exists): among
  // its sibling chats that have a last-message date, the first by ranks_before; `chat_id` itself
  // when none has one. Fails with the text of sibling_chat_ids or of SQLite.
  Result<std::int64_t> of(std::int64_t chat_id);

 private:
  Result<std::optional<std::int64_t>> last_date(std::int64_t chat_id);

  sqlite::Database& db_;
  const SchemaCaps& caps_;
  SiblingChats siblings_;
  std::optional<sqlite::Statement> last_date_;
  std::map<std::int64_t, std::int64_t> known_;
};

}  // namespace qv::messages
