// Chat list: the chat query in the conversation rule's order, per chat its participants and
// preview, merged by the sorted participant list; deleted counts from two grouped queries.
#include "messages/chats.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "backup/reader.h"
#include "messages/conversations.h"
#include "messages/dates.h"
#include "messages/rows.h"
#include "messages/schema.h"
#include "messages/sms_db.h"
#include "messages/text.h"

namespace qv::messages {
namespace {

using Counts = std::map<std::int64_t, std::int64_t>;

// The most memory the chat list holds: its entries, the rows, counts and merge keys it is made
// of, and any one participant list it reads. A Messages database of tens of thousands of chats
// needs a few MiB; a crafted one makes gigabytes of a few values read again and again (a long
// handle joined to a chat many times, a long message filed under many chats). Past it the list
// fails, or for a preview, which may fail alone, the preview is null.
constexpr std::size_t kMaxChatListBytes = std::size_t{32} << 20;
// What one node of a map or set costs beside its key: the node and the allocator's header.
constexpr std::size_t kNodeBytes = 64;

std::string too_large() {
  return fmt::format("Unable to read {}: the chat list is too large to show", kSmsDb.name);
}

std::size_t held_bytes(std::string_view text) { return sizeof(std::string) + text.size(); }

// What the chat list may still hold of kMaxChatListBytes.
class Allowance {
 public:
  // Takes `bytes`, or fails with too_large, taking nothing, when fewer are left.
  Status<> take(std::size_t bytes) {
    if (bytes > left_) return fail(too_large());
    left_ -= bytes;
    return ok();
  }
  bool try_take(std::size_t bytes) { return take(bytes).ok(); }
  void give_back(std::size_t bytes) { left_ += bytes; }
  std::size_t left() const { return left_; }

 private:
  std::size_t left_ = kMaxChatListBytes;
};

constexpr std::int64_t kGroupStyle = 43;
constexpr const char* kParticipantsSql =
    "SELECT h.id FROM handle h JOIN chat_handle_join chj ON chj.handle_id = h.ROWID "
    "WHERE chj.chat_id = ?1";

// Unsorted: ranked_chat_rows orders the rows completely, and a sort in SQLite would carry every
// chat's guid and name through its temporary files and merge buffers at once.
std::string chat_query(const SchemaCaps& caps) {
  return std::string("SELECT c.ROWID, c.guid, ") +
         column_or_null(caps.has_chat_display_name, "c.display_name") + ", c.style, " +
         last_message_date_expr(caps) + " FROM chat c";
}

std::string preview_query(const SchemaCaps& caps) {
  const char* newest = caps.has_join_message_date ? "cmj.message_date" : "m.date";
  return std::string("SELECT m.text, ") +
         column_or_null(caps.has_attributed_body, "m.attributedBody") +
         " FROM message m JOIN chat_message_join cmj ON cmj.message_id = m.ROWID "
         "WHERE cmj.chat_id = ?1 ORDER BY " + newest + " DESC LIMIT 1";
}

Status<> rebind(sqlite::Statement& stmt, std::int64_t chat_id) {
  QV_TRY(stmt.reset());
  return stmt.bind_i64(1, chat_id);
}

// The handle ids of a chat in query order; too_large when they would hold more than `max_bytes`.
Result<std::vector<std::string>> participants_of(sqlite::Statement& stmt, std::int64_t chat_id,
                                                 std::size_t max_bytes) {
  QV_TRY(rebind(stmt, chat_id));
  std::vector<std::string> handles;
  std::size_t bytes = 0;
  QV_TRY(sqlite::for_each_row(stmt, [&](sqlite::RowReader& r) -> Status<> {
    std::string handle = r.text(0);
    bytes += held_bytes(handle);
    if (bytes > max_bytes) return fail(too_large());
    handles.push_back(std::move(handle));
    return ok();
  }));
  return handles;
}

std::size_t held_bytes(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += held_bytes(text);
  return bytes;
}

// The text of a preview row (text, attributedBody) by the text rule; none without one, and none
// when the text or body is longer than `max_bytes`, which are then never read.
std::optional<std::string> read_preview_row(sqlite::Statement& s, sqlite::RowReader& r,
                                            std::size_t max_bytes) {
  std::optional<std::string> from_body;
  RowText text = r.check(row_text(s, 0, 1, from_body, max_bytes, max_bytes));
  if (!text.text) return std::nullopt;
  if (from_body) return from_body;
  return std::string(*text.text);
}

// Any failure here empties only this preview, and so does a preview past the allowance.
std::optional<std::string> preview_of(sqlite::Statement& stmt, std::int64_t chat_id,
                                      Allowance& allowance) {
  // reset repeats the failure of the last step; the statement is reset all the same.
  (void)stmt.reset();
  if (!stmt.bind_i64(1, chat_id)) return std::nullopt;
  auto preview = sqlite::read_first_row(
      stmt, [&](sqlite::RowReader& r) { return read_preview_row(stmt, r, allowance.left()); });
  if (!preview || !*preview || !allowance.try_take(held_bytes(**preview))) return std::nullopt;
  return std::move(preview).value();
}

Result<Counts> grouped_counts(sqlite::Database& db, const char* table, Allowance& allowance) {
  QV_TRY_ASSIGN(auto stmt,
                db.prepare(std::string("SELECT chat_id, COUNT(*) FROM ") + table + " GROUP BY chat_id"));
  Counts counts;
  QV_TRY(sqlite::for_each_row(stmt, [&](sqlite::RowReader& r) -> Status<> {
    auto chat = r.i64(0);
    auto count = r.i64(1);
    if (!r.ok()) return ok();  // the walk ends with the read's failure
    auto [entry, added] = counts.try_emplace(chat, count);
    entry->second = count;
    return added ? allowance.take(kNodeBytes) : ok();
  }));
  return counts;
}

struct DeletedAndLive {
  Counts deleted;
  Counts live;  // read only when something is deleted
};

Result<DeletedAndLive> deleted_and_live(sqlite::Database& db, const SchemaCaps& caps,
                                        Allowance& allowance) {
  DeletedAndLive out;
  if (!caps.has_recoverable_join) return out;
  QV_TRY_ASSIGN(out.deleted, grouped_counts(db, "chat_recoverable_message_join", allowance));
  if (out.deleted.empty()) return out;
  QV_TRY_ASSIGN(out.live, grouped_counts(db, "chat_message_join", allowance));
  return out;
}

// The participants sorted by bytes (stably) and joined by U+001F, sorted through views so that
// only the key itself is a copy.
std::string merge_key(const std::vector<std::string>& participants) {
  std::vector<std::string_view> sorted(participants.begin(), participants.end());
  std::stable_sort(sorted.begin(), sorted.end());
  std::string key;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) key.push_back('\x1F');
    key += sorted[i];
  }
  return key;
}

Status<> fill_counts(sqlite::Database& db, const DeletedAndLive& counts, ChatSummary& chat,
                     const Allowance& allowance) {
  if (counts.deleted.empty()) return ok();
  QV_TRY_ASSIGN(auto siblings, SiblingChats(db, allowance.left()).of(chat.id));
  chat.has_live_messages = false;
  for (std::int64_t id : siblings) {
    if (auto d = counts.deleted.find(id); d != counts.deleted.end()) chat.deleted_count += d->second;
    if (auto l = counts.live.find(id); l != counts.live.end() && l->second > 0)
      chat.has_live_messages = true;
  }
  return ok();
}

struct ChatRow {
  std::int64_t id = 0;
  std::string guid;
  std::optional<std::string> display_name;
  std::int64_t style = 0;
  std::optional<std::int64_t> last_date;
};

ChatRow read_chat_row(sqlite::RowReader& r) {
  ChatRow row;
  row.id = r.i64(0);
  row.guid = r.text(1);
  row.display_name = r.text_or_null(2);
  row.style = r.i64(3);
  row.last_date = r.i64_or_null(4);
  return row;
}

// The chat rows that have a last-message date, in the order of the conversation rule. Every row
// is read, so that a value of the wrong type fails the list wherever it is; the others are dropped.
Result<std::vector<ChatRow>> ranked_chat_rows(sqlite::Statement& chats, Allowance& allowance) {
  std::vector<ChatRow> rows;
  QV_TRY(sqlite::for_each_row(chats, [&](sqlite::RowReader& r) -> Status<> {
    ChatRow row = read_chat_row(r);
    if (!r.ok() || !row.last_date) return ok();
    QV_TRY(allowance.take(sizeof(ChatRow) + row.guid.size() +
                          (row.display_name ? row.display_name->size() : 0)));
    rows.push_back(std::move(row));
    return ok();
  }));
  std::stable_sort(rows.begin(), rows.end(), [](const ChatRow& a, const ChatRow& b) {
    return ranks_before({a.id, a.last_date}, {b.id, b.last_date});
  });
  return rows;
}

}  // namespace

void write_json(json::Writer& w, const ChatSummary& chat) {
  w.begin_object();
  w.key("id");
  w.integer(chat.id);
  w.key("guid");
  w.string(chat.guid);
  w.key("display_name");
  w.nullable_string(chat.display_name);
  w.key("is_group");
  w.boolean(chat.is_group);
  w.key("participants");
  w.begin_array();
  for (const auto& handle : chat.participants) w.string(handle);
  w.end_array();
  w.key("last_message_date_ms");
  w.nullable_integer(chat.last_message_date_ms);
  w.key("last_message_preview");
  w.nullable_string(chat.last_message_preview);
  w.key("deleted_count");
  w.integer(chat.deleted_count);
  w.key("has_live_messages");
  w.boolean(chat.has_live_messages);
  w.end_object();
}

json::Json to_json(const ChatSummary& chat) {
  json::Writer w;
  write_json(w, chat);
  return json::Document::written(w.take()).tree();
}

Result<std::vector<ChatSummary>> list_chats_from(const backup::OpenBackup& backup) {
  QV_TRY_ASSIGN(auto db, messages::sms_connection(backup));
  QV_TRY_ASSIGN(auto caps, SchemaCaps::detect(db));
  bool in_seconds = dates_in_seconds(backup);

  QV_TRY_ASSIGN(auto chats, db.prepare(chat_query(caps)));
  QV_TRY_ASSIGN(auto participants, db.prepare(kParticipantsSql));
  QV_TRY_ASSIGN(auto preview, db.prepare(preview_query(caps)));
  Allowance allowance;
  QV_TRY_ASSIGN(auto counts, deleted_and_live(db, caps, allowance));

  QV_TRY_ASSIGN(auto rows, ranked_chat_rows(chats, allowance));
  std::vector<ChatSummary> list;
  std::set<std::string> merge_keys;
  for (auto& row : rows) {
    ChatSummary chat;
    chat.id = row.id;
    QV_TRY_ASSIGN(chat.participants, participants_of(participants, chat.id, allowance.left()));
    std::size_t participant_bytes = held_bytes(chat.participants);
    QV_TRY(allowance.take(participant_bytes));
    chat.is_group = row.style == kGroupStyle;
    if (!chat.is_group && !chat.participants.empty()) {
      std::string key = merge_key(chat.participants);
      if (merge_keys.contains(key)) {
        allowance.give_back(participant_bytes);
        continue;
      }
      QV_TRY(allowance.take(key.size() + kNodeBytes));
      merge_keys.insert(std::move(key));
    }
    // Read once the chat is known to be listed: a preview has no effect on the rest.
    chat.last_message_preview = preview_of(preview, chat.id, allowance);
    QV_TRY(allowance.take(sizeof(ChatSummary)));
    QV_TRY(fill_counts(db, counts, chat, allowance));
    chat.guid = std::move(row.guid);
    chat.display_name = std::move(row.display_name);
    chat.last_message_date_ms = apple_date_to_ms(*row.last_date, in_seconds);
    list.push_back(std::move(chat));
  }
  return list;
}

Result<std::vector<std::string>> chat_handles_sorted(sqlite::Database& db, std::int64_t chat_id) {
  return SiblingChats(db).handles_sorted(chat_id);
}

Result<sqlite::Statement*> SiblingChats::prepared(std::optional<sqlite::Statement>& stmt,
                                                  const char* sql) {
  if (!stmt) {
    QV_TRY_ASSIGN(auto made, db_.prepare(sql));
    stmt.emplace(std::move(made));
  }
  QV_TRY(stmt->reset());
  return &*stmt;
}

Result<std::vector<std::string>> SiblingChats::handles_sorted(std::int64_t chat_id) {
  QV_TRY_ASSIGN(auto stmt, prepared(participants_, kParticipantsSql));
  QV_TRY_ASSIGN(auto handles, participants_of(*stmt, chat_id, max_participant_bytes_));
  std::stable_sort(handles.begin(), handles.end());
  return handles;
}

Result<std::vector<std::int64_t>> SiblingChats::of(std::int64_t chat_id) {
  QV_TRY_ASSIGN(auto style_stmt, prepared(style_, "SELECT style FROM chat WHERE ROWID = ?1"));
  QV_TRY(style_stmt->bind_i64(1, chat_id));
  QV_TRY_ASSIGN(auto style, int_of_first_row(*style_stmt, 0));
  if (style == kGroupStyle) return std::vector<std::int64_t>{chat_id};
  QV_TRY_ASSIGN(auto handles, handles_sorted(chat_id));
  if (handles.empty()) return std::vector<std::int64_t>{chat_id};

  QV_TRY_ASSIGN(
      auto with_handle,
      prepared(
          one_to_one_,
          "SELECT DISTINCT c.ROWID FROM chat c JOIN chat_handle_join chj ON chj.chat_id = c.ROWID "
          "JOIN handle h ON h.ROWID = chj.handle_id WHERE c.style != 43 AND h.id = ?1"));
  QV_TRY(with_handle->bind_text(1, handles.front()));
  QV_TRY_ASSIGN(auto candidates, ints_of_rows(*with_handle, 0));
  std::vector<std::int64_t> siblings;
  for (std::int64_t candidate : candidates) {
    QV_TRY_ASSIGN(auto theirs, handles_sorted(candidate));
    if (theirs == handles) siblings.push_back(candidate);
  }
  if (std::find(siblings.begin(), siblings.end(), chat_id) == siblings.end())
    siblings.push_back(chat_id);
  return siblings;
}

Result<std::vector<std::int64_t>> sibling_chat_ids(sqlite::Database& db, std::int64_t chat_id) {
  return SiblingChats(db).of(chat_id);
}

}  // namespace qv::messages
