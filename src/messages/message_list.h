// The message list of a conversation: every message of a chat and of its sibling chats, oldest
// first, with text, sender, attachments, the reaction it expresses, and whether it was edited,
// unsent or deleted. Reactions stay entries of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "messages/reactions.h"
#include "messages/schema.h"
#include "util/json.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace qv::backup {
class OpenBackup;
}

namespace qv::messages {

struct AttachmentOut {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  // A readable copy inside the backup folder or its decrypted work folder; none when the backup
  // does not hold the file.
  std::optional<std::string> path;
  std::optional<std::int64_t> total_bytes;  // of the file at `path`, links followed
};

struct MessageOut {
  std::int64_t id = 0;
  std::string guid;
  std::optional<std::string> text;
  bool is_from_me = false;
  std::optional<std::int64_t> date_ms;
  std::optional<std::string> sender;  // the other party's handle; none for the user's messages
  std::optional<ReactionOut> reaction;
  std::vector<AttachmentOut> attachments;
  bool was_removed = false;  // unsent: no text, no body, but a summary-info blob
  bool is_deleted = false;   // one of the conversation's recoverable deleted messages
  bool was_edited = false;
};

// The records as the page receives them, keys in field order.
void write_json(json::Writer& w, const AttachmentOut& attachment);
void write_json(json::Writer& w, const MessageOut& message);

// The messages of `chat_id` and its sibling chats in ascending date, each listed once. Fails
// with the text of the connection, the schema detection, `sibling_chat_ids` (an id that names no
// chat) or SQLite; an attachment file that cannot be found or examined only gets null fields.
// For an encrypted backup, attachment files are decrypted into the work folder as they are found.
Result<std::vector<MessageOut>> list_messages_from(const backup::OpenBackup& backup,
                                                   std::int64_t chat_id);
// The same list as the page receives it, each message written as it is read and none kept:
// the text `write_json` gives `list_messages_from`'s list, and its failures.
Result<json::Document> written_messages_from(const backup::OpenBackup& backup,
                                             std::int64_t chat_id);

// The message lists of many conversations over one connection to sms.db, its schema, date form
// and attachment query settled once: what an export of a whole backup reads. Not thread-safe;
// `backup` must outlive it.
class MessageReader {
 public:
  // Fails as `list_messages_from` does before its first row.
  static Result<MessageReader> open(const backup::OpenBackup& backup);

  // Hands each message of `chat_id` and its sibling chats to `each`, in the order of
  // `list_messages_from`; stops at the first failure, of the database or of `each`.
  // `rows_at_most`, when given, learns a bound on the count first.
  Status<> for_each(std::int64_t chat_id, const std::function<Status<>(MessageOut&&)>& each,
                    const std::function<void(std::size_t)>& rows_at_most = {});

 private:
  MessageReader(const backup::OpenBackup& backup, sqlite::Database db);
  const backup::OpenBackup* backup_;
  sqlite::Database db_;
  SchemaCaps caps_;
  bool in_seconds_ = false;
  std::optional<sqlite::Statement> attachments_;
};

}  // namespace qv::messages
