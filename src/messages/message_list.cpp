// Message list: one query over the messages filed under the sibling chats in date order, one
// re-bound attachment query per message.
#include "messages/message_list.h"

#include <algorithm>
#include <filesystem>

#include "backup/reader.h"
#include "messages/chats.h"
#include "messages/dates.h"
#include "messages/schema.h"
#include "messages/sms_db.h"
#include "messages/text.h"
#include "util/utf8.h"

namespace qv::messages {
namespace {

constexpr std::string_view kPluginPayloadSuffix = ".pluginPayloadAttachment";
constexpr const char* kAttachmentSql =
    "SELECT a.filename, a.mime_type FROM attachment a JOIN message_attachment_join maj "
    "ON maj.attachment_id = a.ROWID WHERE maj.message_id = ?1";

std::string id_list(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (std::int64_t id : ids) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(id);
  }
  return out;
}

// The messages filed under the sibling chats, live or recoverable, each once, in ascending date,
// with whether any attachment is joined to them: most have none, and are not asked again.
// A message counts as deleted when one of the sibling chats keeps it as recoverable. (A LEFT JOIN
// of both joins filtered by "... IS NOT NULL OR ..." gives the same rows but cannot use their
// indexes and walks the whole message table.)
std::string message_query(const SchemaCaps& caps, const std::string& ids) {
  bool rec = caps.has_recoverable_join;
  std::string deleted =
      rec ? "CASE WHEN EXISTS (SELECT 1 FROM chat_recoverable_message_join crmj WHERE "
            "crmj.message_id = m.ROWID AND crmj.chat_id IN (" + ids + ")) THEN 1 ELSE 0 END"
          : "0";
  std::string filed = "SELECT cmj.message_id FROM chat_message_join cmj WHERE cmj.chat_id IN (" +
                      ids + ")";
  if (rec) {
    filed += " UNION ALL SELECT crmj.message_id FROM chat_recoverable_message_join crmj WHERE "
             "crmj.chat_id IN (" + ids + ")";
  }
  return std::string("SELECT m.ROWID, m.guid, m.text, ") +
         column_or_null(caps.has_attributed_body, "m.attributedBody") +
         ", m.is_from_me, m.date, h.id, " +
         column_or_null(caps.has_associated_type, "m.associated_message_type") + ", " +
         column_or_null(caps.has_associated_guid, "m.associated_message_guid") + ", " +
         column_or_null(caps.has_summary_info, "m.message_summary_info") + ", " + deleted + ", " +
         column_or_null(caps.has_date_edited, "m.date_edited") + ", " +
         column_or_null(caps.has_associated_emoji, "m.associated_message_emoji") +
         ", EXISTS (SELECT 1 FROM message_attachment_join maj WHERE maj.message_id = m.ROWID)"
         " FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id WHERE m.ROWID IN (" +
         filed + ") ORDER BY m.date ASC";
}

// How many rows the message query gives at most (a message in both joins counts twice): room
// for the list up front, so a long conversation is not copied from one buffer to the next.
std::string row_bound_query(const SchemaCaps& caps, const std::string& ids) {
  std::string bound = "SELECT (SELECT COUNT(*) FROM chat_message_join WHERE chat_id IN (" + ids + "))";
  if (caps.has_recoverable_join) {
    bound += " + (SELECT COUNT(*) FROM chat_recoverable_message_join WHERE chat_id IN (" + ids + "))";
  }
  return bound;
}

AttachmentOut located(const backup::OpenBackup& backup, std::optional<std::string> filename,
                      std::optional<std::string> mime_type) {
  AttachmentOut out{std::move(filename), std::move(mime_type), std::nullopt, std::nullopt};
  if (!out.filename) return out;
  auto file = backup.resolve_attachment(*out.filename);
  if (!file) return out;
  out.path = util::display_path(*file);
  std::error_code ec;
  auto size = std::filesystem::file_size(*file, ec);
  if (!ec) out.total_bytes = static_cast<std::int64_t>(size);
  return out;
}

Result<std::vector<AttachmentOut>> attachments_of(const backup::OpenBackup& backup,
                                                  sqlite::Statement& stmt, std::int64_t message_id) {
  QV_TRY(stmt.reset());
  QV_TRY(stmt.bind_i64(1, message_id));
  std::vector<AttachmentOut> list;
  QV_TRY(sqlite::for_each_row(stmt, [&](sqlite::RowReader& r) {
    auto filename = r.text_or_null(0);
    auto mime_type = r.text_or_null(1);
    if (!r.ok() || (filename && filename->ends_with(kPluginPayloadSuffix))) return;
    list.push_back(located(backup, std::move(filename), std::move(mime_type)));
  }));
  return list;
}

// The columns of one message row, as the query above selects them.
struct MessageRow {
  std::int64_t id = 0;
  std::string guid;
  std::optional<std::string> text;  // by the text rule
  bool text_stored = false;         // a text or a body is stored, whatever its size
  bool is_from_me = false;
  std::int64_t date = 0;
  std::optional<std::string> sender;
  std::optional<std::int64_t> associated_type;
  std::optional<std::string> associated_guid;
  bool has_summary_info = false;
  bool is_deleted = false;
  std::optional<std::int64_t> date_edited;
  std::optional<std::string> emoji;
  bool has_attachments = false;
};

// The row of the message query at `s`, read through `r`; partial when `r` is left failed.
MessageRow read_message_row(sqlite::Statement& s, sqlite::RowReader& r) {
  MessageRow row;
  row.id = r.i64(0);
  row.guid = r.text(1);
  std::optional<std::string> from_body;
  RowText text = r.check(row_text(s, 2, 3, from_body));
  row.text_stored = text.stored;
  if (text.text) row.text = from_body ? std::move(from_body) : std::string(*text.text);
  // A body behind a stored text is not read, but its type is checked all the same.
  r.has_blob(3);
  row.is_from_me = r.i64(4) != 0;
  row.date = r.i64(5);
  row.sender = r.text_or_null(6);
  row.associated_type = r.i64_or_null(7);
  row.associated_guid = r.text_or_null(8);
  row.has_summary_info = r.has_blob(9);
  row.is_deleted = r.i64(10) != 0;
  row.date_edited = r.i64_or_null(11);
  row.emoji = r.text_or_null(12);
  row.has_attachments = r.i64(13) != 0;
  return row;
}

MessageOut message_of(MessageRow row, bool in_seconds) {
  MessageOut out;
  out.id = row.id;
  out.guid = std::move(row.guid);
  out.was_removed = !row.text_stored && row.has_summary_info;
  out.text = std::move(row.text);
  out.is_from_me = row.is_from_me;
  out.date_ms = apple_date_to_ms(row.date, in_seconds);
  if (!row.is_from_me) out.sender = std::move(row.sender);
  out.reaction = reaction_of(row.associated_type, std::move(row.associated_guid), std::move(row.emoji));
  out.is_deleted = row.is_deleted;
  out.was_edited = row.date_edited && *row.date_edited != 0;
  return out;
}

}  // namespace

void write_json(json::Writer& w, const AttachmentOut& attachment) {
  w.begin_object();
  w.key("filename");
  w.nullable_string(attachment.filename);
  w.key("mime_type");
  w.nullable_string(attachment.mime_type);
  w.key("path");
  w.nullable_string(attachment.path);
  w.key("total_bytes");
  w.nullable_integer(attachment.total_bytes);
  w.end_object();
}

void write_json(json::Writer& w, const MessageOut& message) {
  w.begin_object();
  w.key("id");
  w.integer(message.id);
  w.key("guid");
  w.string(message.guid);
  w.key("text");
  w.nullable_string(message.text);
  w.key("is_from_me");
  w.boolean(message.is_from_me);
  w.key("date_ms");
  w.nullable_integer(message.date_ms);
  w.key("sender");
  w.nullable_string(message.sender);
  w.key("reaction");
  if (message.reaction)
    write_json(w, *message.reaction);
  else
    w.null();
  w.key("attachments");
  w.begin_array();
  for (const auto& a : message.attachments) write_json(w, a);
  w.end_array();
  w.key("was_removed");
  w.boolean(message.was_removed);
  w.key("is_deleted");
  w.boolean(message.is_deleted);
  w.key("was_edited");
  w.boolean(message.was_edited);
  w.end_object();
}

Result<std::vector<MessageOut>> list_messages_from(const backup::OpenBackup& backup,
                                                   std::int64_t chat_id) {
  QV_TRY_ASSIGN(auto reader, MessageReader::open(backup));
  std::vector<MessageOut> list;
  QV_TRY(reader.for_each(
      chat_id,
      [&](MessageOut&& message) {
        list.push_back(std::move(message));
        return Status<>(ok());
      },
      [&](std::size_t rows) { list.reserve(rows); }));
  return list;
}

Result<json::Document> written_messages_from(const backup::OpenBackup& backup,
                                             std::int64_t chat_id) {
  // Room for a typical message up front: a long list grown by doubling is copied and faulted in
  // again at every step.
  constexpr std::size_t kBytesPerMessage = 320;
  constexpr std::size_t kMostReserved = std::size_t{64} << 20;
  QV_TRY_ASSIGN(auto reader, MessageReader::open(backup));
  json::Writer w;
  w.begin_array();
  QV_TRY(reader.for_each(
      chat_id,
      [&](MessageOut&& message) {
        write_json(w, message);
        return Status<>(ok());
      },
      [&](std::size_t rows) {
        w.reserve(std::min(rows, kMostReserved / kBytesPerMessage) * kBytesPerMessage);
      }));
  w.end_array();
  return json::Document::written(w.take());
}

MessageReader::MessageReader(const backup::OpenBackup& backup, sqlite::Database db)
    : backup_(&backup), db_(std::move(db)) {}

Result<MessageReader> MessageReader::open(const backup::OpenBackup& backup) {
  QV_TRY_ASSIGN(auto db, messages::sms_connection(backup));
  MessageReader reader(backup, std::move(db));
  QV_TRY_ASSIGN(reader.caps_, SchemaCaps::detect(reader.db_));
  reader.in_seconds_ = dates_in_seconds(backup);
  return reader;
}

Status<> MessageReader::for_each(std::int64_t chat_id,
                                 const std::function<Status<>(MessageOut&&)>& each,
                                 const std::function<void(std::size_t)>& rows_at_most) {
  QV_TRY_ASSIGN(auto siblings, sibling_chat_ids(db_, chat_id));
  const std::string ids = id_list(siblings);
  QV_TRY_ASSIGN(auto messages, db_.prepare(message_query(caps_, ids)));
  if (!attachments_) {
    QV_TRY_ASSIGN(auto attachments, db_.prepare(kAttachmentSql));
    attachments_.emplace(std::move(attachments));
  }
  if (rows_at_most) {
    QV_TRY_ASSIGN(auto bound, db_.prepare(row_bound_query(caps_, ids)));
    QV_TRY(sqlite::for_each_row(bound, [&](sqlite::RowReader& r) {
      std::int64_t rows = r.i64(0);
      if (r.ok()) rows_at_most(static_cast<std::size_t>(std::max<std::int64_t>(0, rows)));
    }));
  }
  return sqlite::for_each_row(messages, [&](sqlite::RowReader& r) -> Status<> {
    MessageRow row = read_message_row(messages, r);
    // The walk ends with the failed read's text; the partial row is not handed on.
    if (!r.ok()) return ok();
    std::int64_t id = row.id;
    bool has_attachments = row.has_attachments;
    MessageOut message = message_of(std::move(row), in_seconds_);
    if (has_attachments) {
      QV_TRY_ASSIGN(message.attachments, attachments_of(*backup_, *attachments_, id));
    }
    return each(std::move(message));
  });
}

}  // namespace qv::messages
