// SchemaCaps: which optional parts of a Messages database's schema are present. The schema grew
// over iOS versions; every query of the Messages readers is assembled from these flags.
#pragma once

#include <string>

#include "util/result.h"
#include "util/sqlite.h"

namespace qv::messages {

struct SchemaCaps {
  bool has_attributed_body = false;   // message.attributedBody
  bool has_associated_type = false;   // message.associated_message_type
  bool has_associated_guid = false;   // message.associated_message_guid
  bool has_associated_emoji = false;  // message.associated_message_emoji
  bool has_summary_info = false;      // message.message_summary_info
  bool has_recoverable_join = false;  // table chat_recoverable_message_join
  bool has_date_edited = false;       // message.date_edited
  // Absent from the databases of iOS 6 (chat.display_name) and of iOS 10 and earlier
  // (chat_message_join.message_date); queries fall back to NULL and to message.date.
  bool has_chat_display_name = false;
  bool has_join_message_date = false;

  // Reads the columns of `message`, `chat` and `chat_message_join` and whether the recoverable
  // table exists (a view of that name does not count). Names match exactly, case-sensitively.
  // Fails with SQLite's text.
  static Result<SchemaCaps> detect(sqlite::Database& db);
};

// The SQL for a column of `m` (or `c`) when the flag says it exists, else "NULL".
inline const char* column_or_null(bool present, const char* column) {
  return present ? column : "NULL";
}

// The last-message date of the chat `c`: the newest live message's date, and for a chat without
// live ones the newest date among its recoverable deleted messages; NULL for a chat with neither.
// Live dates come from chat_message_join.message_date, or message.date where the join has none.
std::string last_message_date_expr(const SchemaCaps& caps);

}  // namespace qv::messages
