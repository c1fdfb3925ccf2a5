// The chat list: one entry per conversation, newest first, where one-to-one chats with the same
// participants (one person over SMS and iMessage) show as one conversation and group chats are
// never merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace qv::backup {
class OpenBackup;
}

namespace qv::messages {

struct ChatSummary {
  std::int64_t id = 0;  // chat.ROWID of the representative chat: the chatId of list_messages
  std::string guid;
  std::optional<std::string> display_name;
  bool is_group = false;
  std::vector<std::string> participants;  // in the order the participants query gives them
  std::optional<std::int64_t> last_message_date_ms;
  std::optional<std::string> last_message_preview;
  std::int64_t deleted_count = 0;  // recoverable deleted messages over all sibling chats
  bool has_live_messages = true;
};

// The keys in field order: written as the page receives them, or as a tree for an answer that
// holds the entry.
void write_json(json::Writer& w, const ChatSummary& chat);
json::Json to_json(const ChatSummary& chat);

// The conversations of the backup's Messages database, newest last message first; chats without
// any message are left out. Fails with the text of the connection, of the schema detection or
// of SQLite; a preview that cannot be read is null instead.
Result<std::vector<ChatSummary>> list_chats_from(const backup::OpenBackup& backup);

// The chats that form one conversation with `chat_id`: one-to-one chats whose sorted participant
// lists equal its own. A group chat or a chat without participants is alone. Always contains
// `chat_id`; an id that names no chat fails.
Result<std::vector<std::int64_t>> sibling_chat_ids(sqlite::Database& db, std::int64_t chat_id);

// sibling_chat_ids for many chats of one connection, each statement prepared once (the search
// asks it for the chat of every hit). Not for use on two threads at once. A participant list
// that would hold more than `max_participant_bytes` fails the call (the chat list's bound).
class SiblingChats {
 public:
  explicit SiblingChats(sqlite::Database& db, std::size_t max_participant_bytes = SIZE_MAX)
      : db_(db), max_participant_bytes_(max_participant_bytes) {}
  Result<std::vector<std::int64_t>> of(std::int64_t chat_id);
  // chat_handles_sorted.
  Result<std::vector<std::string>> handles_sorted(std::int64_t chat_id);

 private:
  Result<sqlite::Statement*> prepared(std::optional<sqlite::Statement>& stmt, const char* sql);

  sqlite::Database& db_;
  std::size_t max_participant_bytes_;
  std::optional<sqlite::Statement> style_, participants_, one_to_one_;
};

// The handle ids of a chat's participants sorted ascending by bytes.
Result<std::vector<std::string>> chat_handles_sorted(sqlite::Database& db, std::int64_t chat_id);

}  // namespace qv::messages
