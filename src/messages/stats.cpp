// Statistics: the chat list's length and two aggregate queries over the whole database.
#include "messages/stats.h"

#include <string>

#include "backup/reader.h"
#include "messages/chats.h"
#include "messages/dates.h"
#include "messages/reactions.h"
#include "messages/rows.h"
#include "messages/schema.h"
#include "messages/sms_db.h"

namespace qv::messages {
namespace {

struct MessageCounts {
  std::int64_t count = 0;
  std::optional<std::int64_t> min_date;
  std::optional<std::int64_t> max_date;
};

std::string message_count_query(const SchemaCaps& caps) {
  // IN tests membership, so a message filed under several chats, or in both join tables, counts
  // once. The recoverable table is named only when the schema has it, because SQLite refuses to
  // prepare a query on a missing table.
  std::string message_set =
      caps.has_recoverable_join
          ? "m.ROWID IN (SELECT message_id FROM chat_message_join UNION SELECT message_id FROM "
            "chat_recoverable_message_join)"
          : "m.ROWID IN (SELECT message_id FROM chat_message_join)";
  // The IS NULL branch is needed because NULL NOT IN (...) yields NULL, which WHERE treats as
  // false, and messages without a type would drop out. The 1=1 keeps the AND valid on schemas
  // without the column.
  std::string not_reaction =
      caps.has_associated_type
          ? std::string("(m.associated_message_type IS NULL OR m.associated_message_type NOT IN ") +
                kReactionCodesSql + ")"
          : "1=1";
  // A date of 0 becomes NULL in the CASE, and MIN and MAX skip NULL, yet the row still counts:
  // dates 0, 500 and 900 give 3, 500 and 900.
  return "SELECT COUNT(*), MIN(CASE WHEN m.date != 0 THEN m.date END), MAX(CASE WHEN m.date != 0 "
         "THEN m.date END) FROM message m WHERE " + message_set + " AND " + not_reaction;
}

// Column numbers follow the SELECT order of message_count_query. Both dates are NULL when no
// counted message has a nonzero date.
MessageCounts read_message_counts(sqlite::RowReader& r) {
  MessageCounts counts{};
  counts.count = r.i64(0);
  counts.min_date = r.i64_or_null(1);
  counts.max_date = r.i64_or_null(2);
  return counts;
}

Result<MessageCounts> count_messages(sqlite::Database& db, const SchemaCaps& caps) {
  QV_TRY_ASSIGN(auto stmt, db.prepare(message_count_query(caps)));
  return sqlite::read_first_row(stmt, read_message_counts);
}

// Counts join rows, so an attachment linked to two messages counts twice and an unlinked one not
// at all. A NULL filename needs its own test, since NULL NOT LIKE is not true.
Result<std::int64_t> count_attachments(sqlite::Database& db) {
  QV_TRY_ASSIGN(auto stmt,
                db.prepare("SELECT COUNT(*) FROM attachment a JOIN message_attachment_join maj "
                           "ON maj.attachment_id = a.ROWID WHERE a.filename IS NULL OR "
                           "a.filename NOT LIKE '%.pluginPayloadAttachment'"));
  return int_of_first_row(stmt, 0);
}

std::optional<std::int64_t> date_ms(std::optional<std::int64_t> raw, bool in_seconds) {
  if (!raw) return std::nullopt;
  return apple_date_to_ms(*raw, in_seconds);
}

}  // namespace

json::Json to_json(const BackupStats& stats) {
  json::Json out = json::Json::object();
  out["chat_count"] = stats.chat_count;
  out["message_count"] = stats.message_count;
  out["attachment_count"] = stats.attachment_count;
  out["earliest_ms"] = json::nullable(stats.earliest_ms);
  out["latest_ms"] = json::nullable(stats.latest_ms);
  return out;
}

Result<BackupStats> backup_stats_from(const backup::OpenBackup& backup) {
  QV_TRY_ASSIGN(auto chats, list_chats_from(backup));
  QV_TRY_ASSIGN(auto db, messages::sms_connection(backup));
  QV_TRY_ASSIGN(auto caps, SchemaCaps::detect(db));
  bool in_seconds = dates_in_seconds(backup);

  QV_TRY_ASSIGN(auto messages, count_messages(db, caps));
  QV_TRY_ASSIGN(auto attachments, count_attachments(db));
  BackupStats stats;
  stats.chat_count = chats.size();
  stats.message_count = messages.count;
  stats.attachment_count = attachments;
  stats.earliest_ms = date_ms(messages.min_date, in_seconds);
  stats.latest_ms = date_ms(messages.max_date, in_seconds);
  return stats;
}

}  // namespace qv::messages
