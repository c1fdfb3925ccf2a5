// Schema detection through PRAGMA table_info and sqlite_master, and the one SQL expression that
// several readers share.
#include "messages/schema.h"

#include <string>
#include <vector>

#include "messages/rows.h"

namespace qv::messages {
namespace {

Result<std::vector<std::string>> column_names(sqlite::Database& db, const char* table) {
  QV_TRY_ASSIGN(auto stmt, db.prepare(std::string("PRAGMA table_info(") + table + ")"));
  return texts_of_rows(stmt, 1);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

Result<bool> table_exists(sqlite::Database& db, const char* name) {
  QV_TRY_ASSIGN(auto stmt,
                db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1"));
  QV_TRY(stmt.bind_text(1, name));
  // COUNT(*) gives one row even when nothing matches, so an absent table reads as 0 here and does
  // not end in kNoRows.
  QV_TRY_ASSIGN(auto count, int_of_first_row(stmt, 0));
  return count > 0;
}

}  // namespace

Result<SchemaCaps> SchemaCaps::detect(sqlite::Database& db) {
  QV_TRY_ASSIGN(auto message, column_names(db, "message"));
  QV_TRY_ASSIGN(bool recoverable, table_exists(db, "chat_recoverable_message_join"));
  QV_TRY_ASSIGN(auto chat, column_names(db, "chat"));
  QV_TRY_ASSIGN(auto join, column_names(db, "chat_message_join"));

  SchemaCaps caps;
  caps.has_attributed_body = contains(message, "attributedBody");
  caps.has_associated_type = contains(message, "associated_message_type");
  caps.has_associated_guid = contains(message, "associated_message_guid");
  caps.has_associated_emoji = contains(message, "associated_message_emoji");
  caps.has_summary_info = contains(message, "message_summary_info");
  caps.has_recoverable_join = recoverable;
  caps.has_date_edited = contains(message, "date_edited");
  caps.has_chat_display_name = contains(chat, "display_name");
  caps.has_join_message_date = contains(join, "message_date");
  return caps;
}

// Both subqueries refer to `c.ROWID`, so the expression only works inside a query that names the
// chat table `c`.
std::string last_message_date_expr(const SchemaCaps& caps) {
  std::string live =
      caps.has_join_message_date
          ? "(SELECT MAX(cmj.message_date) FROM chat_message_join cmj WHERE cmj.chat_id = c.ROWID)"
          : "(SELECT MAX(m.date) FROM chat_message_join cmj JOIN message m ON m.ROWID = "
            "cmj.message_id WHERE cmj.chat_id = c.ROWID)";
  // SQLite refuses to prepare a statement that names an absent table, so the second subquery is
  // added only when the table was detected.
  if (!caps.has_recoverable_join) return live;
  // MAX over no rows is NULL, which is what lets COALESCE move on to the deleted messages. A chat
  // whose newest live date is 500 and newest deleted date is 900 yields 500, since any live date
  // wins.
  return "COALESCE(" + live +
         ", (SELECT MAX(m.date) FROM chat_recoverable_message_join crmj JOIN message m ON m.ROWID "
         "= crmj.message_id WHERE crmj.chat_id = c.ROWID))";
}

}  // namespace qv::messages
