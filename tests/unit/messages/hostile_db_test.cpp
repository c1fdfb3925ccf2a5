// Values a damaged or hostile sms.db may hold: a wrong storage type or invalid UTF-8 ends the
// call with the database layer's text, a failing preview only empties that preview, dates at
// the ends of the 64-bit range read as no date instead of overflowing, values past their caps
// are never copied, and a database too slow to answer fails with the deadline's text.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backup/reader.h"
#include "messages/chats.h"
#include "messages/message_list.h"
#include "messages/search/search.h"
#include "messages/stats.h"
#include "messages/text.h"
#include "support/test_support.h"
#include "unit/messages/sms_builder.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace qv::messages {
namespace {

namespace fs = std::filesystem;

class HostileDatabase : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    generated_ = new test::TempDir;
    test::run_fixture({"--scenario", "modern", "--profile", "ios10", "--out",
                       (*generated_ / "backup").string(), "--expect",
                       (*generated_ / "expect.json").string()});
  }
  static void TearDownTestSuite() { delete generated_; }

  // A copy of the generated backup whose sms.db has had `sql` run on it.
  backup::OpenBackup altered(const std::string& sql) {
    fs::copy(*generated_ / "backup", copy_ / "backup", fs::copy_options::recursive);
    auto expect = json::parse_strict(test::read_file(*generated_ / "expect.json"));
    EXPECT_TRUE(expect);
    fs::path sms = copy_ / "backup" / (*expect)["files"]["sms_db"]["stored_path"].get<std::string>();
    {
      auto db = sqlite::open_own_db(sms, false);
      EXPECT_TRUE(db) << db.error();
      auto changed = db->execute(sql);
      EXPECT_TRUE(changed) << changed.error();
    }
    auto opened = backup::OpenBackup::open_with_keys(copy_ / "backup", nullptr);
    EXPECT_TRUE(opened) << opened.error();
    return std::move(opened).value();
  }

  static test::TempDir* generated_;
  test::TempDir copy_;
};
test::TempDir* HostileDatabase::generated_ = nullptr;

// Chat 1 is the iMessage chat of the fixture's merged conversation; message 3 is in it.
TEST_F(HostileDatabase, WrongStorageTypesEndTheCall) {
  struct Case {
    const char* name;
    const char* sql;
    const char* chats_error;     // nullptr: the chat list reads
    const char* messages_error;  // of chat 1
  };
  const Case cases[] = {
      {"style as text", "UPDATE chat SET style = 'x' WHERE ROWID = 1",
       "Invalid column type Text at index: 3, name: style",
       "Invalid column type Text at index: 0, name: style"},
      {"flag as NULL", "UPDATE message SET is_from_me = NULL WHERE ROWID = 3", nullptr,
       "Invalid column type Null at index: 4, name: is_from_me"},
      {"text as a blob", "UPDATE message SET text = X'41' WHERE ROWID = 3", nullptr,
       "Invalid column type Blob at index: 2, name: text"},
      {"handle id as a blob", "UPDATE handle SET id = X'41' WHERE ROWID = 1",
       "Invalid column type Blob at index: 0, name: id",
       "Invalid column type Blob at index: 0, name: id"},
      {"attachment name as a blob",
       "UPDATE attachment SET filename = X'41' WHERE ROWID = (SELECT attachment_id FROM "
       "message_attachment_join maj JOIN chat_message_join cmj ON cmj.message_id = maj.message_id "
       "WHERE cmj.chat_id = 1 LIMIT 1)",
       nullptr, "Invalid column type Blob at index: 0, name: filename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(copy_ / "backup");
    backup::OpenBackup backup = altered(c.sql);
    auto chats = list_chats_from(backup);
    if (c.chats_error) {
      ASSERT_FALSE(chats);
      EXPECT_EQ(chats.error(), c.chats_error);
    } else {
      EXPECT_TRUE(chats) << chats.error();
    }
    auto messages = list_messages_from(backup, 1);
    ASSERT_FALSE(messages);
    EXPECT_EQ(messages.error(), c.messages_error);
    // Written as it is read, the page's list fails alike, with nothing of it answered.
    auto written = written_messages_from(backup, 1);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.messages_error);
  }
}

// Text that is not UTF-8 reads with U+FFFD in place of each bad sequence, in the message and
// in the handle that names its sender: the conversation stays readable.
TEST_F(HostileDatabase, TextThatIsNotUtf8ReadsWithReplacementCharacters) {
  backup::OpenBackup backup = altered(
      "UPDATE message SET text = CAST(X'6F6BFFFE' AS TEXT) WHERE ROWID = 3;"
      "UPDATE handle SET id = CAST(X'2BFF' AS TEXT) || id WHERE ROWID = 1");
  auto chats = list_chats_from(backup);
  ASSERT_TRUE(chats) << chats.error();
  auto messages = list_messages_from(backup, 1);
  ASSERT_TRUE(messages) << messages.error();
  bool seen = false;
  for (const auto& m : *messages) {
    if (m.id != 3) continue;
    seen = true;
    EXPECT_EQ(m.text, "ok\xEF\xBF\xBD\xEF\xBF\xBD");
  }
  EXPECT_TRUE(seen);
}

TEST_F(HostileDatabase, UnreadablePreviewIsNullAndTheListGoesOn) {
  backup::OpenBackup backup = altered(
      "UPDATE message SET text = X'00' WHERE ROWID = (SELECT m.ROWID FROM message m JOIN "
      "chat_message_join cmj ON cmj.message_id = m.ROWID WHERE cmj.chat_id = 4 ORDER BY m.date "
      "DESC LIMIT 1)");
  auto chats = list_chats_from(backup);
  ASSERT_TRUE(chats) << chats.error();
  bool seen = false;
  for (const auto& chat : *chats) {
    if (chat.id != 4) continue;
    seen = true;
    EXPECT_FALSE(chat.last_message_preview);
  }
  EXPECT_TRUE(seen);
}

TEST_F(HostileDatabase, DatesOutOfRangeReadAsNoDate) {
  // Seconds (iOS 10): × 1000 leaves the 64-bit range at both ends.
  backup::OpenBackup backup = altered(
      "UPDATE message SET date = 9223372036854775807 WHERE ROWID = 3;"
      "UPDATE message SET date = -9223372036854775808 WHERE ROWID = 4;");
  auto messages = list_messages_from(backup, 1);
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_GE(messages->size(), 2u);
  EXPECT_EQ(messages->front().id, 4);
  EXPECT_FALSE(messages->front().date_ms);
  EXPECT_EQ(messages->back().id, 3);
  EXPECT_FALSE(messages->back().date_ms);
  auto stats = backup_stats_from(backup);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_FALSE(stats->earliest_ms);
  EXPECT_FALSE(stats->latest_ms);
}

// A text of `bytes` tildes, written by SQLite itself.
std::string letters_sql(std::size_t bytes) {
  return "replace(hex(zeroblob(" + std::to_string(bytes / 2) + ")), '0', '~')";
}

// Message 3 (in chat 1) with a value past its cap: its text is left out (the message is still
// listed, and not as unsent), it is found by no query, both ways; any other column past the
// plain cap fails the call.
TEST_F(HostileDatabase, ValuesPastTheirCapsAreNeverRead) {
  struct Case {
    const char* name;
    std::string sql;
    const char* error;  // of the message list; none: message 3 is listed without text
  };
  const Case cases[] = {
      {"text", "UPDATE message SET text = " + letters_sql(kMaxTextBytes + 2) + " WHERE ROWID = 3",
       nullptr},
      {"attributed body behind no text",
       "UPDATE message SET text = NULL, attributedBody = zeroblob(" +
           std::to_string(kMaxBodyBytes + 1) + ") WHERE ROWID = 3",
       nullptr},
      {"guid", "UPDATE message SET guid = " + letters_sql(sqlite::kMaxValueBytes + 2) + " WHERE ROWID = 3",
       "Value too large at index: 1, name: guid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(copy_ / "backup");
    backup::OpenBackup backup = altered(c.sql);
    auto messages = list_messages_from(backup, 1);
    if (c.error) {
      EXPECT_EQ(messages ? "no failure" : messages.error(), c.error);
      continue;
    }
    ASSERT_TRUE(messages) << messages.error();
    auto three = std::find_if(messages->begin(), messages->end(), [](const auto& m) { return m.id == 3; });
    ASSERT_NE(three, messages->end());
    EXPECT_FALSE(three->text);
    EXPECT_FALSE(three->was_removed);
    for (const char* threshold : {"9223372036854775807", "0"}) {
      setenv("QUILLVAULT_FTS_MIN", threshold, 1);
      auto hits = search_messages_impl(backup, "~~~", SearchFilters{});
      ASSERT_TRUE(hits) << hits.error();
      EXPECT_TRUE(hits->empty()) << threshold;
    }
    unsetenv("QUILLVAULT_FTS_MIN");
  }
}

// A database too slow to answer within the deadline fails the reader with the deadline's text.
// The deadline is injected as zero; SQLite looks at it only every thousand steps of a statement,
// so the backup's few short Manifest.db lookups still answer while every reader of a Messages
// database with thousands of messages (and no index on its chats) runs past it.
TEST(SlowDatabase, ReadersFailWithTheDeadlinesText) {
  test::Sandbox sandbox;
  test_sms::ScratchBackup scratch;
  {
    test_sms::SmsBuilder db(scratch.sms());
    auto chat = db.chat(45, {db.handle("+15550001")});
    db.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
           "INSERT INTO message (guid, text, date) SELECT 'm' || i, 'bulk ' || i, i FROM n");
    db.run("INSERT INTO chat_message_join SELECT " + std::to_string(chat) + ", ROWID, date FROM message");
  }
  auto backup = scratch.open();
  sqlite::set_backup_deadline(std::chrono::nanoseconds(0));
  const std::string too_slow = "Unable to read sms.db: the database took too long to answer";
  auto chats = list_chats_from(backup);
  EXPECT_EQ(chats ? "no failure" : chats.error(), too_slow);
  auto messages = list_messages_from(backup, 1);
  EXPECT_EQ(messages ? "no failure" : messages.error(), too_slow);
  setenv("QUILLVAULT_FTS_MIN", "9223372036854775807", 1);
  auto hits = search_messages_impl(backup, "bulk", SearchFilters{});
  EXPECT_EQ(hits ? "no failure" : hits.error(), too_slow);
  unsetenv("QUILLVAULT_FTS_MIN");
  sqlite::set_backup_deadline(std::nullopt);
  auto answered = list_messages_from(backup, 1);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->size(), 5000u);
}

}  // namespace
}  // namespace qv::messages
