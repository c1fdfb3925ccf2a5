// The Messages commands on crafted databases, as the page runs them: one deadline spans all of a
// command's work (its connections, its threads and the time spent on rows between steps), and
// what a command holds stays bounded however often a database makes it read one long value.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "shell_backends/headless/headless_shell.h"
#include "support/command_runner.h"
#include "support/test_support.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kUdid = "CRAFTED";
const std::string kTooSlow = "Unable to read sms.db: the database took too long to answer";
const std::string kTooLarge = "Unable to read sms.db: the chat list is too large to show";

// The tables of a Messages database that the chat list and the statistics read, with the
// indexes a device keeps on them; written by Python's sqlite3 from the statements of a case.
constexpr const char* kWriteSmsDb = R"py(
import os, sqlite3, sys
path, statements = sys.argv[1], sys.argv[2]
os.remove(path)
db = sqlite3.connect(path)
db.executescript("""
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL, style INTEGER,
                   display_name TEXT);
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL);
CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL, text TEXT,
                      handle_id INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0, date INTEGER,
                      attributedBody BLOB, associated_message_type INTEGER DEFAULT 0);
CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER);
CREATE TABLE chat_recoverable_message_join (chat_id INTEGER, message_id INTEGER);
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT, mime_type TEXT);
CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);
CREATE INDEX chj_chat ON chat_handle_join (chat_id);
CREATE INDEX cmj_chat ON chat_message_join (chat_id, message_date);
CREATE INDEX cmj_message ON chat_message_join (message_id);
BEGIN;
""" + statements + "; COMMIT;")
db.close()
)py";

// A text of `bytes` tildes, made by SQLite.
std::string tildes(std::size_t bytes) {
  return "replace(hex(zeroblob(" + std::to_string(bytes / 2) + ")), '0', '~')";
}

// A text of `bytes` bytes 0xFF, none of them UTF-8: each reads as U+FFFD.
std::string not_utf8(std::size_t bytes) {
  return "replace(hex(zeroblob(" + std::to_string(bytes / 2) + ")), '0', CAST(X'FF' AS TEXT))";
}

// `n` rows of `select` (over i = 1..n) inserted into `table`.
std::string rows(const std::string& table, int n, const std::string& select) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(n) + ") INSERT INTO " + table + " " + select + " FROM n";
}

// One generated backup in a location of a private HOME; its sms.db is replaced by each case.
class CraftedBackup {
 public:
  CraftedBackup() {
    fs::path expect = dir_ / "expect.json";
    run_fixture({"--scenario", "modern", "--udid", kUdid, "--out",
                 (location_.root() / kUdid).string(), "--expect", expect.string()});
    auto parsed = json::parse_strict(read_file(expect));
    EXPECT_TRUE(parsed) << parsed.error();
    sms_ =
        location_.root() / kUdid / (*parsed)["files"]["sms_db"]["stored_path"].get<std::string>();
  }

  void write_sms_db(const std::string& statements) {
    auto made = run_process({"python3", "-c", kWriteSmsDb, sms_.string(), statements});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  const Sandbox& sandbox() const { return location_.sandbox(); }

 private:
  OneLocation location_;
  TempDir dir_;
  fs::path sms_;
};

// Sets the deadline of backup reading for the test's lifetime.
struct ShortDeadline {
  explicit ShortDeadline(std::chrono::steady_clock::duration budget) {
    sqlite::set_backup_deadline(budget);
  }
  ~ShortDeadline() { sqlite::set_backup_deadline(std::nullopt); }
};

// One long handle, not UTF-8, is the only participant of a thousand one-to-one chats: one
// conversation, whose handle every chat reads and repairs again. SQLite answers each step
// quickly; the work lies in what is done with the rows between steps.
TEST(SlowDatabase, OneDeadlineSpansAllOfACommandsWork) {
  CraftedBackup backup;
  backup.write_sms_db("INSERT INTO handle (id) VALUES (" + not_utf8(1 << 20) + ");" +
                      rows("chat (guid, style)", 1000, "SELECT 'chat-' || i, 45") + ";" +
                      "INSERT INTO chat_handle_join SELECT ROWID, 1 FROM chat;"
                      "INSERT INTO message (guid, text, date) VALUES ('m1', 'hi', 5);"
                      "INSERT INTO chat_message_join SELECT ROWID, 1, 5 FROM chat");
  shell::HeadlessShell shell{[](std::string_view, const Json&) {}};
  app::App app{shell};
  app::Dispatcher dispatcher{app, app::command_table()};
  CommandRunner commands{dispatcher};

  const auto budget = std::chrono::seconds(1);
  ShortDeadline deadline(budget);
  for (const char* name : {"backup_stats", "list_chats"}) {
    SCOPED_TRACE(name);
    auto started = std::chrono::steady_clock::now();
    std::string error = commands.error(name, Json{{"udid", kUdid}});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error, kTooSlow);
    // The command stops at the deadline, give or take one chat's work and a busy machine.
    EXPECT_LT(took, budget + std::chrono::seconds(2));
  }
}

// The highest resident memory of `qv-dev invoke NAME {"udid":..}` in KiB, as a parent of its
// own sees it (RUSAGE_CHILDREN of a process that has no other child), with the answer's failure
// text or the number of chats it gives (the list's length, the statistics' chat_count).
constexpr const char* kMeasure = R"py(
import json, resource, subprocess, sys
out = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
answer = json.loads(out.decode("utf-8", "replace").splitlines()[-1])
value = answer.get("value")
chats = len(value) if isinstance(value, list) else value["chat_count"] if value else None
print(json.dumps({"error": answer.get("error"), "chats": chats,
                  "max_rss_kib": resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss}))
)py";

Json measure(const CraftedBackup& backup, const std::string& name) {
  std::vector<std::string> env = backup.sandbox().env();
  // Blocks a sanitizer keeps aside after they are freed would count as resident.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=16");
  auto r = run_process(
      {"python3", "-c", kMeasure, QV_QV_DEV, "invoke", name, Json{{"udid", kUdid}}.dump()}, "",
      env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto parsed = json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out;
  return parsed ? *parsed : Json();
}

// Databases that make gigabytes of a few long values, or of many small rows: the chat list and
// the statistics either answer or fail with the chat list's text, and stay far below them.
TEST(MessageCommands, CraftedDatabasesStayWithinBoundedMemory) {
  constexpr long kMaxRssKib = 256 * 1024;
  struct Case {
    const char* name;
    std::string statements;
    std::size_t chats;  // listed; 0 when both commands fail with kTooLarge
  };
  const Case cases[] = {
      {"one long handle joined to a chat forty times",
       "INSERT INTO handle (id) VALUES (" + tildes(15 << 20) + ");" +
           "INSERT INTO chat (guid, style) VALUES ('c1', 45);" +
           rows("chat_handle_join", 40, "SELECT 1, 1") + ";" +
           "INSERT INTO message (guid, text, date) VALUES ('m1', 'hi', 5);"
           "INSERT INTO chat_message_join VALUES (1, 1, 5)",
       0},
      {"one long message, the newest of thirty group chats",
       "INSERT INTO message (guid, text, date) VALUES ('m1', " + tildes(15 << 20) + ", 5);" +
           rows("chat (guid, style)", 30, "SELECT 'c' || i, 43") + ";" +
           "INSERT INTO chat_message_join SELECT ROWID, 1, 5 FROM chat",
       30},
      {"twelve chats with guids near the value cap",
       rows("chat (guid, style)", 12, "SELECT " + tildes((16 << 20) - 64) + " || i, 45") + ";" +
           "INSERT INTO message (guid, text, date) VALUES ('m1', 'hi', 5);"
           "INSERT INTO chat_message_join SELECT ROWID, 1, 5 FROM chat",
       0},
      {"deleted messages counted under four million chats",
       "INSERT INTO chat (guid, style) VALUES ('c1', 45);"
       "INSERT INTO message (guid, text, date) VALUES ('m1', 'hi', 5);"
       "INSERT INTO chat_message_join VALUES (1, 1, 5);" +
           rows("chat_recoverable_message_join", 4000000, "SELECT i, 1"),
       0},
  };
  CraftedBackup backup;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backup.write_sms_db(c.statements);
    for (const char* name : {"backup_stats", "list_chats"}) {
      SCOPED_TRACE(name);
      Json measured = measure(backup, name);
      EXPECT_LT(measured.value("max_rss_kib", kMaxRssKib), kMaxRssKib);
      if (c.chats == 0) {
        EXPECT_EQ(measured["error"], kTooLarge);
      } else {
        EXPECT_EQ(measured["chats"], c.chats) << measured["error"];
      }
    }
  }
}

}  // namespace
}  // namespace qv::test
