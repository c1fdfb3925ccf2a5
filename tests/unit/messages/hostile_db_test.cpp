// Values a damaged or hostile sms.db may hold: a wrong storage type or invalid UTF-8 ends the
// call with the database layer's text, a failing preview only empties that preview, and dates at
// the ends of the 64-bit range read as no date instead of overflowing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "backup/reader.h"
#include "messages/chats.h"
#include "messages/message_list.h"
#include "messages/stats.h"
#include "support/test_support.h"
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
      {"text not UTF-8", "UPDATE message SET text = CAST(X'41FF' AS TEXT) WHERE ROWID = 3", nullptr,
       "invalid utf-8 sequence of 1 bytes from index 1"},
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
  }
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

}  // namespace
}  // namespace qv::messages
