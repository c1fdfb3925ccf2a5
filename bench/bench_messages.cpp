// bench_messages: the Messages readers against the same SQL statements run directly on SQLite,
// in one run, on a generated backup of 1,000,000 messages in about 2,000 chats (iOS 17 schema):
//   list_chats as the page receives it (reader and answer text)  vs its statements  target <= 1.3
//   list_messages as the page receives it, a 20,000-message chat  vs its statements  target <= 1.3
//   list_chats_from (the reader alone)                         vs its statements     target <= 1.5
//   list_messages_from (the reader alone)                      vs its statements     target <= 1.5,
//   < 300 ms backup_stats_from                                          vs its statements target
//   <= 1.5
// "As the page receives it" is the command's answer in its envelope text, by the dispatcher's and
// the bridge's own functions: the reader's chat list made into an answer, the message list as
// the command writes it. The 20,000-message conversation is
// made by filing the messages of about 40 generated one-to-one chats under one of them. Usage:
// bench_messages [--rounds N] [--fixture DIR] (DIR is generated when missing and changed in
// place). Each figure is the median of N rounds, each pair of reader and reference alternating.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "app/dispatcher.h"
#include "backup/reader.h"
#include "bench_support.h"
#include "messages/chats.h"
#include "messages/message_list.h"
#include "messages/schema.h"
#include "messages/sms_db.h"
#include "messages/stats.h"
#include "util/sqlite.h"

namespace {

namespace fs = std::filesystem;
using qv::backup::OpenBackup;

std::size_t g_sink;  // printed at the end, so no work is optimised away

// Being [[noreturn]], it lets callers use a result straight after `if (!x) die(...)` without an
// else branch.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_messages: %s\n", why.c_str());
  std::exit(1);
}

// ---- The reference: the readers' statements through the SQLite C API ----

constexpr const char* kChatSql =
    "SELECT c.ROWID, c.guid, c.display_name, c.style, COALESCE((SELECT MAX(cmj.message_date) FROM "
    "chat_message_join cmj WHERE cmj.chat_id = c.ROWID), (SELECT MAX(m.date) FROM "
    "chat_recoverable_message_join crmj JOIN message m ON m.ROWID = crmj.message_id WHERE "
    "crmj.chat_id = c.ROWID)) FROM chat c ORDER BY 5 DESC";
constexpr const char* kParticipantsSql =
    "SELECT h.id FROM handle h JOIN chat_handle_join chj ON chj.handle_id = h.ROWID WHERE "
    "chj.chat_id = ?1";
constexpr const char* kPreviewSql =
    "SELECT m.text, m.attributedBody FROM message m JOIN chat_message_join cmj ON cmj.message_id "
    "= m.ROWID WHERE cmj.chat_id = ?1 ORDER BY cmj.message_date DESC LIMIT 1";
constexpr const char* kStyleSql = "SELECT style FROM chat WHERE ROWID = ?1";
// Matching on a single handle yields only candidates, a group with more participants included;
// ref_siblings then compares the complete participant lists.
constexpr const char* kCandidatesSql =
    "SELECT DISTINCT c.ROWID FROM chat c JOIN chat_handle_join chj ON chj.chat_id = c.ROWID JOIN "
    "handle h ON h.ROWID = chj.handle_id WHERE c.style != 43 AND h.id = ?1";
constexpr const char* kAttachmentSql =
    "SELECT a.filename, a.mime_type FROM attachment a JOIN message_attachment_join maj ON "
    "maj.attachment_id = a.ROWID WHERE maj.message_id = ?1";
// The CASE turns a date of 0 into NULL, which MIN and MAX skip, so undated messages are counted
// but do not become the earliest date.
constexpr const char* kMessageCountSql =
    "SELECT COUNT(*), MIN(CASE WHEN m.date != 0 THEN m.date END), MAX(CASE WHEN m.date != 0 THEN "
    "m.date END) FROM message m WHERE m.ROWID IN (SELECT message_id FROM chat_message_join UNION "
    "SELECT message_id FROM chat_recoverable_message_join) AND (m.associated_message_type IS NULL "
    "OR m.associated_message_type NOT IN "
    "(2000,2001,2002,2003,2004,2005,2006,2007,3000,3001,3002,3003,3004,3005,3006,3007))";
// NULL NOT LIKE a pattern is NULL and would drop the row, so the IS NULL test is what keeps
// attachments without a filename in the count.
constexpr const char* kAttachmentCountSql =
    "SELECT COUNT(*) FROM attachment a JOIN message_attachment_join maj ON maj.attachment_id = "
    "a.ROWID WHERE a.filename IS NULL OR a.filename NOT LIKE '%.pluginPayloadAttachment'";

// `ids` is a comma-separated list of chat ROWIDs, such as "7,9", pasted in three times because one
// bound parameter cannot stand for a list. The caller builds it from integers only.
// ref_list_messages reads the columns by position (10 is the recoverable flag, 13 the attachment
// flag), so a change to the SELECT list must be matched there. The LEFT JOIN keeps messages that
// have no handle.
std::string message_sql(const std::string& ids) {
  return "SELECT m.ROWID, m.guid, m.text, m.attributedBody, m.is_from_me, m.date, h.id, "
         "m.associated_message_type, m.associated_message_guid, m.message_summary_info, CASE WHEN "
         "EXISTS (SELECT 1 FROM chat_recoverable_message_join crmj WHERE crmj.message_id = m.ROWID "
         "AND crmj.chat_id IN (" +
         ids +
         ")) THEN 1 ELSE 0 END, m.date_edited, NULL, EXISTS (SELECT 1 "
         "FROM message_attachment_join maj WHERE maj.message_id = m.ROWID) FROM message m "
         "LEFT JOIN handle h ON h.ROWID = m.handle_id WHERE m.ROWID IN (SELECT cmj.message_id FROM "
         "chat_message_join cmj WHERE cmj.chat_id IN (" +
         ids +
         ") UNION ALL SELECT crmj.message_id "
         "FROM chat_recoverable_message_join crmj WHERE crmj.chat_id IN (" +
         ids +
         ")) ORDER BY "
         "m.date ASC";
}

// Owns one prepared statement and finalises it on destruction. Declare it after the connection it
// uses, so that it is destroyed first. The column readers are meant for use after row() has
// returned true.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(s_); }
  sqlite3_stmt* operator*() const { return s_; }
  bool row() { return sqlite3_step(s_) == SQLITE_ROW; }
  // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset comes
  // first. This lets one prepared statement serve many ids.
  void rebind(sqlite3_int64 v) {
    sqlite3_reset(s_);
    sqlite3_bind_int64(s_, 1, v);
  }
  // The bytes are copied because SQLite's pointer lasts only until the next step or reset. A NULL
  // column becomes an empty string, and taking the length from SQLite keeps text with embedded
  // zero bytes whole.
  std::string text(int i) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }
  std::string blob(int i) {
    auto p = static_cast<const char*>(sqlite3_column_blob(s_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }
  sqlite3_int64 i64(int i) { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

void ref_detect(sqlite3* db) {
  for (const char* table : {"message", "chat", "chat_message_join"}) {
    Stmt s(db, std::string("PRAGMA table_info(") + table + ")");
    while (s.row()) g_sink += s.text(1).size();
  }
  Stmt s(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
             "name='chat_recoverable_message_join'");
  // COUNT(*) without GROUP BY yields exactly one row, 0 when the table is absent, so a single step
  // is enough.
  s.row();
  g_sink += static_cast<std::size_t>(s.i64(0));
}

// Rebinding resets the statement, so one `s` can be passed for chat after chat. The query sets no
// order; callers that compare lists sort them first.
std::vector<std::string> ref_handles(Stmt& s, sqlite3_int64 chat) {
  s.rebind(chat);
  std::vector<std::string> out;
  while (s.row()) out.push_back(s.text(0));
  return out;
}

// Returns the chats that form one conversation with `chat`: those whose style is not 43 and whose
// participants are exactly the same. If chats 7 and 9 both have {a, b} and chat 12 has {a, b, c},
// then 7 gives {7, 9}. The result always contains `chat` itself, so it is never empty.
std::vector<sqlite3_int64> ref_siblings(sqlite3* db, sqlite3_int64 chat) {
  Stmt style(db, kStyleSql);
  style.rebind(chat);
  style.row();
  if (style.i64(0) == 43) return {chat};
  Stmt p(db, kParticipantsSql);
  auto handles = ref_handles(p, chat);
  std::sort(handles.begin(), handles.end());
  // Without participants there is nothing to match on, and handles[0] below needs at least one
  // element.
  if (handles.empty()) return {chat};
  Stmt c(db, kCandidatesSql);
  sqlite3_bind_text(*c, 1, handles[0].c_str(), -1, SQLITE_TRANSIENT);
  std::vector<sqlite3_int64> out;
  while (c.row()) {
    sqlite3_int64 id = c.i64(0);
    Stmt q(db, kParticipantsSql);
    auto theirs = ref_handles(q, id);
    // Both lists are sorted, so == compares participants regardless of the order in which SQLite
    // returned them.
    std::sort(theirs.begin(), theirs.end());
    if (theirs == handles) out.push_back(id);
  }
  // The candidate query can miss the chat itself: a NULL style reads as 0 in the test above, yet
  // `c.style != 43` is not true for NULL in SQL. Adding it here keeps the promise that the result
  // includes `chat`.
  if (std::find(out.begin(), out.end(), chat) == out.end()) out.push_back(chat);
  return out;
}

// Counts the rows of a join table per chat. A chat without rows has no entry, so callers can test
// presence with count(). The table name is spliced in because SQLite cannot bind identifiers.
std::map<sqlite3_int64, sqlite3_int64> ref_grouped(sqlite3* db, const char* table) {
  Stmt s(db, std::string("SELECT chat_id, COUNT(*) FROM ") + table + " GROUP BY chat_id");
  std::map<sqlite3_int64, sqlite3_int64> out;
  while (s.row()) out[s.i64(0)] = s.i64(1);
  return out;
}

// Runs the chat list's statements and returns the number of conversations listed, which main
// compares with the reader's. The database is opened anew on each call, so opening it and looking
// up the schema belong to the measured time.
std::size_t ref_list_chats(const fs::path& sms) {
  auto db = qv::sqlite::open_backup_db(sms);
  if (!db) die(db.error());
  sqlite3* h = db->handle();
  ref_detect(h);
  Stmt chats(h, kChatSql), parts(h, kParticipantsSql), preview(h, kPreviewSql);
  auto deleted = ref_grouped(h, "chat_recoverable_message_join");
  std::map<sqlite3_int64, sqlite3_int64> live;
  // The live counts are used only in the sibling step below, which is skipped when no chat has
  // recoverable messages, so this scan is skipped with it.
  if (!deleted.empty()) live = ref_grouped(h, "chat_message_join");
  // Participant sets already listed. Rows come newest first, so of several chats with the same
  // participants the most recent is kept and later ones are dropped.
  std::set<std::string> keys;
  std::size_t listed = 0;
  while (chats.row()) {
    sqlite3_int64 id = chats.i64(0);
    std::string guid = chats.text(1), name = chats.text(2);
    sqlite3_int64 style = chats.i64(3);
    // The date is NULL when neither join table gives the chat a dated message; such a chat is not
    // listed.
    if (sqlite3_column_type(*chats, 4) == SQLITE_NULL) continue;
    auto handles = ref_handles(parts, id);
    // The preview is fetched before the duplicate check, so its cost is also paid for chats that
    // are dropped just below.
    preview.rebind(id);
    if (preview.row()) g_sink += preview.text(0).size() + preview.blob(1).size();
    if (style != 43 && !handles.empty()) {
      auto sorted = handles;
      std::sort(sorted.begin(), sorted.end());
      std::string key;
      // The separator after each handle keeps different sets apart: {"ab", "c"} and {"a", "bc"}
      // would both read "abc" without it.
      for (auto& s : sorted) key += s + '\x1f';
      if (!keys.insert(key).second) continue;
    }
    if (!deleted.empty()) {
      // On a map, count() is 0 or 1, so this adds whether a sibling has rows, not how many.
      for (auto sibling : ref_siblings(h, id)) g_sink += deleted.count(sibling) + live.count(sibling);
    }
    g_sink += guid.size() + name.size();
    ++listed;
  }
  return listed;
}

// Runs the message list's statements for the whole conversation and returns the number of rows.
// The sibling chats are resolved first, because their ids become part of the SQL text.
std::size_t ref_list_messages(const fs::path& sms, sqlite3_int64 chat) {
  auto db = qv::sqlite::open_backup_db(sms);
  if (!db) die(db.error());
  sqlite3* h = db->handle();
  ref_detect(h);
  std::string ids;
  // Siblings 7 and 9 give "7,9". ref_siblings returns at least one id, so the IN lists are not
  // empty.
  for (auto id : ref_siblings(h, chat)) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(id);
  }
  Stmt messages(h, message_sql(ids)), attachments(h, kAttachmentSql);
  std::size_t listed = 0;
  while (messages.row()) {
    sqlite3_int64 id = messages.i64(0);
    // Text and blobs are copied into strings, so the reference also pays for taking the data out
    // of SQLite, not just for stepping over the rows.
    std::string guid = messages.text(1), text = messages.text(2), body = messages.blob(3);
    g_sink += static_cast<std::size_t>(messages.i64(4) + messages.i64(5));
    std::string sender = messages.text(6), target = messages.text(8), summary = messages.blob(9);
    g_sink += static_cast<std::size_t>(messages.i64(7) + messages.i64(10) + messages.i64(11));
    g_sink += guid.size() + text.size() + body.size() + sender.size() + target.size() + summary.size();
    // Column 13 says whether the message has any attachment row, which spares a second query for
    // every message without one.
    if (messages.i64(13) != 0) {
      attachments.rebind(id);
      while (attachments.row()) g_sink += attachments.text(0).size() + attachments.text(1).size();
    }
    ++listed;
  }
  return listed;
}

// Runs the complete chat list on its own connection, then the two counts on a second one. The
// returned sum mixes counts with dates and means nothing in itself; it only makes use of every
// result.
std::size_t ref_backup_stats(const fs::path& sms) {
  std::size_t chats = ref_list_chats(sms);
  auto db = qv::sqlite::open_backup_db(sms);
  if (!db) die(db.error());
  ref_detect(db->handle());
  Stmt count(db->handle(), kMessageCountSql), atts(db->handle(), kAttachmentCountSql);
  count.row();
  atts.row();
  return chats + static_cast<std::size_t>(count.i64(0) + count.i64(1) + count.i64(2) + atts.i64(0));
}

// ---- The fixture ----

void run_or_die(const std::string& command) {
  // Any non-zero status counts as failure, whether the command failed or the shell could not be
  // started.
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

fs::path sms_path(const OpenBackup& backup) {
  auto path = qv::messages::find_sms_db(backup);
  // Two cases end here: the lookup failed, or it succeeded without finding a database. Only after
  // both tests may the path be unwrapped twice.
  if (!path || !*path) die("the backup has no sms.db");
  return **path;
}

// Files the messages of generated one-to-one chats under the first of them until it holds at
// least 20,000; returns that chat's id and message count. A conversation of that size is kept.
std::pair<sqlite3_int64, sqlite3_int64> make_big_conversation(const fs::path& sms) {
  constexpr sqlite3_int64 kWanted = 20000;
  auto db = qv::sqlite::open_own_db(sms, false);
  if (!db) die(db.error());
  sqlite3* h = db->handle();
  // The second sort key settles ties in the message count by ROWID, so the same fixture yields the
  // same target chat each time.
  Stmt chats(h, "SELECT c.ROWID, COUNT(*) FROM chat c JOIN chat_message_join cmj ON cmj.chat_id = "
                "c.ROWID WHERE c.style = 45 AND c.guid LIKE '%;-;+1%' GROUP BY c.ROWID HAVING "
                "COUNT(*) > 400 ORDER BY 2 DESC, 1 DESC");
  std::vector<std::pair<sqlite3_int64, sqlite3_int64>> sizes;
  while (chats.row()) sizes.emplace_back(chats.i64(0), chats.i64(1));
  if (sizes.empty()) die("the fixture has no generated one-to-one chats");
  // These are copies, so `count` can grow in the loop while `sizes` stays as read. Chats of 600,
  // 500 and 450 messages take it from 600 to 1,100 to 1,550, and it stops at the first total of
  // 20,000 or more.
  auto [big, count] = sizes.front();
  std::string others;
  for (std::size_t i = 1; i < sizes.size() && count < kWanted; ++i) {
    if (!others.empty()) others += ',';
    others += std::to_string(sizes[i].first);
    count += sizes[i].second;
  }
  // This is checked before the UPDATE, so a fixture that is too small is left unchanged.
  if (count < kWanted) die("the fixture's generated chats hold fewer than 20,000 messages");
  // On a fixture that an earlier run has changed, the largest chat already holds enough, the loop
  // adds nothing and no write is made.
  if (others.empty()) return {big, count};
  // Only chat_message_join changes. The big chat keeps its own participants, and an emptied chat
  // drops out of the chat list unless it still has recoverable messages, because its date becomes
  // NULL.
  auto moved = db->execute("UPDATE chat_message_join SET chat_id = " + std::to_string(big) +
                           " WHERE chat_id IN (" + others + ")");
  if (!moved) die(moved.error());
  return {big, count};
}

// The target itself still counts as met: 130 ms against 100 ms is 1.30 and passes a target of 1.3.
void verdict(const char* what, double ratio, double target) {
  std::printf("RATIO %-52s %6.3f   target <= %.2f   %s\n", what, ratio, target,
              ratio <= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  std::optional<fs::path> fixture;
  // Arguments are read in pairs of flag and value. A last flag without a value is ignored, as is a
  // pair with an unknown flag.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--fixture") == 0) fixture = argv[i + 1];
  }
  fs::path dir = fixture ? *fixture : fs::temp_directory_path() / "qv-bench-messages";
  // Manifest.db marks a usable fixture. A folder without it is deleted with all its contents and
  // generated again, and that includes a folder named with --fixture.
  if (!fs::exists(dir / "Manifest.db")) {
    std::printf("generating %s ...\n", dir.c_str());
    fs::remove_all(dir);
    // The single quotes keep a path with spaces as one shell argument.
    run_or_die(std::string(QV_FIXTURE) + " --scenario modern --messages 1000000 --out '" +
               dir.string() + "' >/dev/null");
  }
  auto backup = OpenBackup::open_with_keys(dir, nullptr);
  if (!backup) die(backup.error());
  fs::path sms = sms_path(*backup);
  // This has to come before all timings, since it alters the data that readers and references both
  // read.
  auto [chat, chat_messages] = make_big_conversation(sms);
  // The writing connection was local to make_big_conversation. Removing SQLite's side files makes
  // both sides start from the main database file alone; remove() simply returns false when there
  // is none.
  fs::remove(fs::path(sms.string() + "-wal"));
  fs::remove(fs::path(sms.string() + "-shm"));

  std::size_t n_chats = 0, n_messages = 0, n_ref_chats = 0, n_ref_messages = 0;
  // The text of the envelope that carries a reader's list to the page.
  auto page_text = [](auto list) {
    if (!list) die(list.error());
    std::string text = qv::app::envelope(qv::app::detail::to_answer(std::move(list))).compact();
    g_sink += text.size();
  };
  // Each reader variant is paired with its own runs of the reference, so the list references are
  // measured twice and each ratio uses the reference that alternated with it.
  auto [chats_page, chats_page_ref] =
      qv::bench::alternate_median([&] { page_text(qv::messages::list_chats_from(*backup)); },
                                  [&] { n_ref_chats = ref_list_chats(sms); }, rounds);
  auto [messages_page, messages_page_ref] = qv::bench::alternate_median(
      [&] { page_text(qv::messages::written_messages_from(*backup, chat)); },
      [&] { n_ref_messages = ref_list_messages(sms, chat); }, rounds);
  // The same reader again, now without building the answer and its envelope text, so the
  // difference from the page figure is the cost of that step.
  auto [chats, chats_ref] = qv::bench::alternate_median(
      [&] {
        auto list = qv::messages::list_chats_from(*backup);
        if (!list) die(list.error());
        n_chats = list->size();
      },
      [&] { n_ref_chats = ref_list_chats(sms); }, rounds);
  auto [messages, messages_ref] = qv::bench::alternate_median(
      [&] {
        auto list = qv::messages::list_messages_from(*backup, chat);
        if (!list) die(list.error());
        n_messages = list->size();
      },
      [&] { n_ref_messages = ref_list_messages(sms, chat); }, rounds);
  auto [stats, stats_ref] = qv::bench::alternate_median(
      [&] {
        auto s = qv::messages::backup_stats_from(*backup);
        if (!s) die(s.error());
        g_sink += s->chat_count;
      },
      [&] { g_sink += ref_backup_stats(sms); }, rounds);
  // Different counts would mean that the two sides did different work, which makes their ratio
  // meaningless, so the run ends before any figure is printed.
  if (n_chats != n_ref_chats || n_messages != n_ref_messages) die("reader and reference disagree");

  std::printf(
      "list_chats: %zu conversations, as the page receives it %.1f ms, reader %.1f ms "
      "(reference %.1f ms, %.1f ms)\n",
      n_chats, chats_page * 1e3, chats * 1e3, chats_page_ref * 1e3, chats_ref * 1e3);
  // The filed count covers only the big chat's rows in chat_message_join. The listed count can be
  // higher, as it also takes in sibling chats and recoverable messages.
  std::printf(
      "list_messages: chat %lld, %zu messages (%lld filed), as the page receives it %.1f ms, "
      "reader %.1f ms (reference %.1f ms, %.1f ms)\n",
      static_cast<long long>(chat), n_messages, static_cast<long long>(chat_messages),
      messages_page * 1e3, messages * 1e3, messages_page_ref * 1e3, messages_ref * 1e3);
  std::printf("backup_stats_from: %.1f ms (reference %.1f ms)\n\n", stats * 1e3, stats_ref * 1e3);
  verdict("list_chats as the page receives it / statements", chats_page / chats_page_ref, 1.3);
  verdict("list_messages as the page receives it / statements", messages_page / messages_page_ref,
          1.3);
  verdict("list_chats_from / same statements", chats / chats_ref, 1.5);
  verdict("list_messages_from / same statements", messages / messages_ref, 1.5);
  verdict("backup_stats_from / same statements", stats / stats_ref, 1.5);
  // This target is an absolute time, unlike the ratios above, so it depends on the machine.
  // `messages` is in seconds: 0.3 is the 300 ms of the text.
  std::printf("TIME  list_messages_from %-25s %6.1f ms   target < 300 ms   %s\n",
              "(20,000 messages)", messages * 1e3, messages < 0.3 ? "met" : "MISSED");
  std::printf("(checksum %zu)\n", g_sink);
  // A missed target shows only in the printed text; the exit status is non-zero only when die()
  // ended the run.
  return 0;
}
