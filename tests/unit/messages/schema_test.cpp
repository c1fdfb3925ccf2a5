// Schema detection on small hand-made databases; the fixture profiles are checked by the reader
// tests.
#include <gtest/gtest.h>

#include <string>

#include "messages/schema.h"
#include "support/test_support.h"
#include "util/sqlite.h"

namespace qv::messages {
namespace {

using test::TempDir;

// Creates an sms.db in the test's own folder from a few SQL statements, so that SchemaCaps::detect
// can be run on schemas the generator does not produce. Each test declares its TempDir before the
// database, so the connection closes before the folder goes away.
sqlite::Database make_db(const TempDir& dir, const std::string& sql) {
  auto db = sqlite::open_own_db(dir / "sms.db", true);
  EXPECT_TRUE(db) << db.error();
  auto made = db->execute(sql);
  EXPECT_TRUE(made) << made.error();
  return std::move(db).value();
}

// SQLite itself ignores letter case in column names and lets a view be queried like a table, so a
// detection that merely tried a query would set flags that must stay false here. The columns that
// are present show that detection does find exact names.
TEST(SchemaCaps, FlagsFollowExactColumnAndTableNames) {
  TempDir dir;
  auto db = make_db(dir,
                    "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, attributedbody BLOB, "
                    "associated_message_type INTEGER, date_edited INTEGER);"
                    "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, style INTEGER);"
                    "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER);"
                    "CREATE VIEW chat_recoverable_message_join AS SELECT 1 AS chat_id, 2 AS message_id;");
  auto caps = SchemaCaps::detect(db);
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_FALSE(caps->has_attributed_body);  // differs only in letter case
  EXPECT_TRUE(caps->has_associated_type);
  EXPECT_FALSE(caps->has_associated_guid);
  EXPECT_FALSE(caps->has_associated_emoji);
  EXPECT_FALSE(caps->has_summary_info);
  EXPECT_FALSE(caps->has_recoverable_join);  // a view, not a table
  EXPECT_TRUE(caps->has_date_edited);
  EXPECT_FALSE(caps->has_chat_display_name);
  EXPECT_FALSE(caps->has_join_message_date);
}

// Tables that do not exist must read as parts that are absent, not as an error: detect has to
// succeed with all nine flags false.
TEST(SchemaCaps, DatabaseWithoutTablesHasNoOptionalParts) {
  TempDir dir;
  auto db = make_db(dir, "CREATE TABLE unrelated (x)");
  auto caps = SchemaCaps::detect(db);
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_FALSE(caps->has_attributed_body || caps->has_associated_type || caps->has_associated_guid ||
               caps->has_associated_emoji || caps->has_summary_info || caps->has_recoverable_join ||
               caps->has_date_edited || caps->has_chat_display_name || caps->has_join_message_date);
}

}  // namespace
}  // namespace qv::messages
