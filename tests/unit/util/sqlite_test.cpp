/*
 * Tests the SQLite wrapper in its two roles: reading databases in a backup folder that must stay
 * as it was, and creating and writing databases of the program's own. The backup tests mostly
 * build their input with Python's sqlite3, open it through open_backup_db and compare results and
 * exact error texts, some of them under a deadline. The own-database tests share a fixture whose
 * table t mixes the value types SQLite stores. Throughout, a Database prepares a statement, the
 * statement is stepped to a row, and only then are columns read, directly or through a RowReader.
 */
#include "util/sqlite.h"

#include <sqlite3.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/deadline.h"
#include "util/encoding.h"
#include "util/threads.h"

namespace qv::sqlite {
namespace {
namespace fs = std::filesystem;

// A database in WAL mode, checkpointed and closed: header bytes 18-19 say WAL and no -wal or
// -shm file remains, as in a device backup.
void make_wal_database(const fs::path& file) {
  // The commit has to come before the checkpoint: Python's sqlite3 opens a transaction at the
  // INSERT, and SQLite cannot checkpoint inside one. TRUNCATE moves the log into the main file,
  // and closing the last connection removes the side files.
  auto made = test::run_process(
      {"python3", "-c",
       "import sqlite3, sys\n"
       "c = sqlite3.connect(sys.argv[1])\n"
       "c.execute('PRAGMA journal_mode=WAL')\n"
       "c.execute('CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT)')\n"
       "c.execute(\"INSERT INTO message (text) VALUES ('hello'), ('w\\u00f6rld')\")\n"
       "c.execute('CREATE VIEW v AS SELECT text FROM message')\n"
       "c.commit()\n"
       "c.execute('PRAGMA wal_checkpoint(TRUNCATE)')\n"
       "c.close()\n",
       file.string()});
  // ASSERT_ leaves only this helper, not the test that called it, and it compiles here only
  // because the helper returns void.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string header = test::read_file(file).substr(18, 2);
  ASSERT_EQ(header, "\x02\x02");
}

// Uses EXPECT_ because a function that returns a value cannot hold ASSERT_. Each call prepares its
// own statement, so it can also check a connection whose earlier statement was interrupted. For a
// database from make_wal_database the count is 2.
std::int64_t count_messages(Database& db) {
  auto statement = db.prepare("SELECT COUNT(*) FROM message");
  EXPECT_TRUE(statement.ok()) << statement.error();
  EXPECT_TRUE(statement->step_to_row().ok());
  return statement->column_i64(0).value();
}

TEST(SqliteBackupOpen, LeavesAWalDatabaseFolderByteIdentical) {
  test::TempDir dir;
  make_wal_database(dir / "sms.db");
  auto before = test::snapshot_tree(dir.path());
  {
    // The block closes the connection before the second snapshot, so a file left behind by the
    // close would show up too.
    auto db = open_backup_db(dir / "sms.db");
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(count_messages(*db), 2);
  }
  EXPECT_EQ(test::snapshot_tree(dir.path()), before);

  // The trap this open avoids: a plain read-only open writes beside the database.
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "sms.db").c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // The query is what does it: SQLite finds the WAL mode on the first read and creates its side
  // files then. They are still there after the close, so the snapshots differ.
  sqlite3_exec(plain, "SELECT COUNT(*) FROM message", nullptr, nullptr, nullptr);
  sqlite3_close(plain);
  EXPECT_NE(test::snapshot_tree(dir.path()), before);
}

TEST(SqliteBackupOpen, OpensPathsThatNeedEncoding) {
  test::TempDir dir;
  // In a URI "?" would start the query, "#" the fragment and "%" an escape, so a path pasted in
  // raw would name another file. The file name holds a "?" as well, to cover the last component.
  fs::path folder = dir / "my backup 100% ?done #1 \u00e9t\u00e9";
  fs::create_directory(folder);
  make_wal_database(folder / "sms?.db");
  auto db = open_backup_db(folder / "sms?.db");
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(count_messages(*db), 2);
  EXPECT_EQ(file_uri("/a b/%?#\u00e9"), "file:/a%20b/%25%3F%23%C3%A9");
}

// A backup deep in a location: the database's path is past the 512 bytes SQLite's own file
// layer takes, and still opens, by its path as given, changing nothing beside it.
TEST(SqliteBackupOpen, OpensPathsLongerThanSqlitesOwnLimit) {
  test::TempDir dir;
  make_wal_database(dir / "sms.db");
  fs::path deep = dir.path();
  // Eight nested folders named by 200 letters each, "a" to "h". Each adds 201 bytes with its
  // slash, 1608 in all, which passes the 1600 checked below whatever the temporary folder is
  // called, while each single name stays under the usual limit of 255.
  for (int level = 0; level < 8; ++level) deep /= std::string(200, static_cast<char>('a' + level));
  fs::create_directories(deep);
  // Moving this one file moves the whole database, because make_wal_database leaves no log beside
  // it.
  fs::rename(dir / "sms.db", deep / "sms.db");  // made where a path is short, as an oracle would
  ASSERT_GT((deep / "sms.db").native().size(), 1600u);
  auto before = test::snapshot_tree(deep);
  {
    auto db = open_backup_db(deep / "sms.db");
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(count_messages(*db), 2);
  }
  EXPECT_EQ(test::snapshot_tree(deep), before);
}

TEST(SqliteBackupOpen, RefusesWritesAndTheDatabasesOwnViews) {
  test::TempDir dir;
  make_wal_database(dir / "sms.db");
  auto db = open_backup_db(dir / "sms.db");
  ASSERT_TRUE(db.ok()) << db.error();
  // The connection refuses the write itself, so this does not depend on the permissions of the
  // file.
  EXPECT_EQ(db->execute("INSERT INTO message (text) VALUES ('x')").error(),
            "attempt to write a readonly database");
  // The view is refused when the statement is prepared, before a row could be read. The missing
  // table on the next line keeps SQLite's own message, which shows that the refusal is specific to
  // views.
  EXPECT_EQ(db->prepare("SELECT * FROM v").error(), "access to view \"v\" prohibited");
  EXPECT_EQ(db->prepare("SELECT * FROM nope").error(), "no such table: nope");

  EXPECT_EQ(open_backup_db(dir / "absent.db").error(), "unable to open database file");

  // Opening a file that is no database succeeds. SQLite looks at the header only when a statement
  // needs the schema, so callers meet this failure at their first prepare and not at the open.
  test::write_file(dir / "not.db", std::string(4096, 'x'));
  auto garbage = open_backup_db(dir / "not.db");
  ASSERT_TRUE(garbage.ok());
  EXPECT_EQ(garbage->prepare("SELECT 1 FROM message").error(), "file is not a database");
}

TEST(SqliteBackupOpen, DeadlineInterruptsARunningQuery) {
  test::TempDir dir;
  make_wal_database(dir / "sms.db");
  auto db = open_backup_db(dir / "sms.db");
  ASSERT_TRUE(db.ok());
  // The recursion has no end condition, so only an interruption can end the step below.
  auto endless = db->prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n");
  ASSERT_TRUE(endless.ok()) << endless.error();
  // The deadline has passed as soon as it is set, so the test needs no waiting. It is set after
  // the prepare, which leaves the step as the call that fails.
  db->set_deadline(std::chrono::steady_clock::now());
  EXPECT_EQ(endless->step().error(), "interrupted");
  // An interruption ends the running statement and not the connection, which answers again once
  // the deadline is cleared.
  db->clear_deadline();
  EXPECT_EQ(count_messages(*db), 2);
}

TEST(SqliteBackupOpen, ArmedDeadlineFailsWithTheBackupDatabasesText) {
  test::TempDir dir;
  make_wal_database(dir / "sms.db");
  set_backup_deadline(std::chrono::nanoseconds(0));
  auto db = open_backup_db(dir / "sms.db");
  ASSERT_TRUE(db.ok());
  // Arming takes the budget in force at this moment. Resetting it on the next line does not
  // release this connection, as the two failures below show, but spares those armed later.
  arm_backup_deadline(*db, "AddressBook.sqlitedb");
  set_backup_deadline(std::nullopt);
  const char* endless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n";
  auto stmt = db->prepare(endless);
  ASSERT_TRUE(stmt.ok()) << stmt.error();
  EXPECT_EQ(stmt->step().error(), "Unable to read AddressBook.sqlitedb: the database took too long to answer");
  // The execute path must give the same text as a stepped statement, with the name passed to
  // arm_backup_deadline in it and not SQLite's "interrupted".
  EXPECT_EQ(db->execute(endless).error(), "Unable to read AddressBook.sqlitedb: the database took too long to answer");

  auto fresh = open_backup_db(dir / "sms.db");
  ASSERT_TRUE(fresh.ok());
  // Armed after the reset, this connection no longer has the zero budget: counting from 1 to
  // 100000 finishes.
  arm_backup_deadline(*fresh, "sms.db");
  auto finite = fresh->prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "SELECT COUNT(*) FROM n");
  ASSERT_TRUE(finite.ok() && finite->step_to_row().ok());
  EXPECT_EQ(*finite->column_i64(0), 100000);

  // The budget spans the opening: many statements, each quick, cannot outlast it together.
  set_backup_deadline(std::chrono::milliseconds(200));
  auto spread = open_backup_db(dir / "sms.db");
  ASSERT_TRUE(spread.ok());
  arm_backup_deadline(*spread, "sms.db");
  set_backup_deadline(std::nullopt);
  std::string last;
  // The loop ends at the first failure. The bound of 2000 keeps the test finite if the deadline
  // never fires; last then stays empty and the comparison below fails.
  for (int i = 0; i < 2000 && last.empty(); ++i) {
    auto short_one = spread->prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "SELECT COUNT(*) FROM n");
    // The budget can run out during the prepare or during the step, and both must report the same
    // text.
    if (!short_one) last = short_one.error();
    else if (auto row = short_one->step_to_row(); !row) last = row.error();
  }
  EXPECT_EQ(last, "Unable to read sms.db: the database took too long to answer");
}

// Within a command's deadline a backup connection answers to it, whatever its own budget: on
// the threads the command starts, and between the steps of a row loop whose statements are too
// short for SQLite to ask at all. Once the command is over, the connection answers again.
TEST(SqliteBackupOpen, ACommandsDeadlineHoldsOnItsThreadsAndBetweenRows) {
  test::TempDir dir;
  make_wal_database(dir / "sms.db");
  auto db = open_backup_db(dir / "sms.db");
  ASSERT_TRUE(db.ok());
  arm_backup_deadline(*db, "sms.db");
  const std::string too_late = "Unable to read sms.db: the database took too long to answer";
  // Ends at ten million, unlike the endless queries above, so a deadline that is not honoured
  // shows up as "no failure" instead of a hang.
  const char* long_count =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000) "
      "SELECT COUNT(*) FROM n";
  // Prepared before the command's deadline exists, so the failure further down comes from walking
  // the rows and not from the prepare.
  auto texts = db->prepare("SELECT text FROM message");
  ASSERT_TRUE(texts.ok());
  {
    // Already over when it is created, and in force until the end of this block.
    util::CommandDeadline over(std::chrono::steady_clock::now());
    std::string on_thread;
    {
      // Leaving the inner block joins the threads, so on_thread is fully written before it is
      // compared. It is declared outside that block to outlive them.
      std::vector<std::jthread> threads;
      util::start_or_run(threads, [&] {
        auto counted = db->prepare(long_count);
        if (!counted) {
          on_thread = counted.error();
          return;
        }
        auto stepped = counted->step();
        on_thread = stepped ? "no failure" : stepped.error();
      });
    }
    EXPECT_EQ(on_thread, too_late);
    int rows = 0;
    auto walked = for_each_row(*texts, [&](RowReader&) { ++rows; });
    EXPECT_EQ(walked ? "no failure" : walked.error(), too_late);
    // The table has two rows, so zero calls mean that the deadline is checked before the first row
    // is handed over.
    EXPECT_EQ(rows, 0);
  }
  // The reset makes the statement start again from the first row after the failed walk.
  ASSERT_TRUE(texts->reset().ok());
  int rows = 0;
  EXPECT_TRUE(for_each_row(*texts, [&](RowReader&) { ++rows; }).ok());
  EXPECT_EQ(rows, 2);
}

TEST(SqliteColumns, BoundedReadsLeaveLargeValuesUnreadAndPlainReadsRefuseThem) {
  test::TempDir dir;
  auto db = open_own_db(dir / "own.db", true);
  ASSERT_TRUE(db.ok());
  // hex() gives two characters for each byte, so half the limit plus one byte ends just past the
  // limit: a limit of 10 would give zeroblob(6) and 12 characters. Columns 0 to 3 hold text, a
  // blob, NULL and an integer.
  auto stmt = db->prepare("SELECT 'abcd', x'0102', NULL, 7, replace(hex(zeroblob(" +
                          std::to_string(kMaxValueBytes / 2 + 1) + ")), '0', 'a') AS big");
  ASSERT_TRUE(stmt.ok() && stmt->step().ok());
  // The bound is inclusive: four bytes pass a bound of 4. With a bound of 3 the read still
  // succeeds, but gives too_large and no value.
  auto text = stmt->column_text_view_bounded(0, 4);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->value, "abcd");
  EXPECT_FALSE(text->too_large);
  auto short_bound = stmt->column_text_view_bounded(0, 3);
  ASSERT_TRUE(short_bound.ok());
  EXPECT_FALSE(short_bound->value);
  EXPECT_TRUE(short_bound->too_large);
  auto blob = stmt->column_blob_bounded(1, 1);
  ASSERT_TRUE(blob.ok());
  EXPECT_TRUE(blob->too_large);
  // NULL is neither a value nor too large, even with a bound of 0, so callers can tell the two
  // apart.
  auto null = stmt->column_blob_bounded(2, 0);
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->value || null->too_large);
  EXPECT_EQ(*stmt->column_has_blob(1), true);
  EXPECT_EQ(*stmt->column_has_blob(2), false);
  // A column without an alias is named by its expression, hence "name: 7". Only a blob or NULL
  // gets an answer here; other types are an error.
  EXPECT_EQ(stmt->column_has_blob(3).error(), "Invalid column type Integer at index: 3, name: 7");
  // Two bytes would fit the bound of 9, so it is the type that fails.
  EXPECT_EQ(stmt->column_text_view_bounded(1, 9).error(),
            "Invalid column type Blob at index: 1, name: x'0102'");
  // The plain reads have no way to mark a value as too large, so they turn the size into an error.
  EXPECT_EQ(stmt->column_text(4).error(), "Value too large at index: 4, name: big");
  EXPECT_EQ(stmt->column_text_or_null(4).error(), "Value too large at index: 4, name: big");
}

// A value past the backup limit is never loaded, also not by a sort that only carries it.
TEST(SqliteBackupOpen, ValuesPastTheLengthLimitFailTheStatement) {
  test::TempDir dir;
  {
    // The block closes the writing connection before the same file is opened as a backup. The
    // large value goes to date 1, so sorting by date would put it first.
    auto own = open_own_db(dir / "sms.db", true);
    ASSERT_TRUE(own.ok());
    ASSERT_TRUE(own->execute("CREATE TABLE m (date, text); INSERT INTO m VALUES (2, 'small'),"
                             " (1, CAST(zeroblob(" + std::to_string(kMaxBackupValueBytes + 1) +
                             ") AS TEXT));").ok());
  }
  auto db = open_backup_db(dir / "sms.db");
  ASSERT_TRUE(db.ok());
  // Without an index on date, SQLite has to collect the rows with their text before it can sort
  // them, so the very first step meets the large value.
  auto sorted = db->prepare("SELECT text FROM m ORDER BY date");
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(sorted->step().error(), "string or blob too big");
  // The limit fails a statement and not the database: a row with a small value still reads on the
  // same connection.
  auto small = db->prepare("SELECT text FROM m WHERE date = 2");
  ASSERT_TRUE(small.ok() && small->step().ok());
  EXPECT_EQ(*small->column_text(0), "small");
}

// Each test gets a new fixture object, and so a fresh folder and table t. The rows, by rowid from
// 1, are NULL, 7, 1.5, 'text', a blob, text with an invalid UTF-8 byte, and empty text; the tests
// rely on this order.
class SqliteOwnDb : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_own_db(dir_ / "own.db", true);
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_.emplace(std::move(*opened));
    // Column v has no declared type, so SQLite converts nothing and each row keeps the type it was
    // written with. The CAST stores the byte FF as text without checking it.
    ASSERT_TRUE(db_->execute("CREATE TABLE t (v);\n"
                             "INSERT INTO t VALUES (NULL), (7), (1.5), ('text'), (x'00ff'),"
                             " (CAST(x'61ff' AS TEXT)), ('');")
                    .ok());
  }
  // Declared before db_ because members are destroyed in reverse order: the connection closes
  // before its folder goes.
  test::TempDir dir_;
  std::optional<Database> db_;
};

TEST_F(SqliteOwnDb, ColumnReadsAreTypeStrict) {
  auto rows = db_->prepare("SELECT v AS value FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  struct Case {
    const char* i64;
    const char* text;
    const char* blob;
  };
  // What each reader gives for each row: the value, or the failure text.
  const Case cases[] = {
      {"Invalid column type Null at index: 0, name: value",
       "Invalid column type Null at index: 0, name: value",
       "Invalid column type Null at index: 0, name: value"},
      {"7", "Invalid column type Integer at index: 0, name: value",
       "Invalid column type Integer at index: 0, name: value"},
      {"Invalid column type Real at index: 0, name: value",
       "Invalid column type Real at index: 0, name: value",
       "Invalid column type Real at index: 0, name: value"},
      {"Invalid column type Text at index: 0, name: value", "text",
       "Invalid column type Text at index: 0, name: value"},
      {"Invalid column type Blob at index: 0, name: value",
       "Invalid column type Blob at index: 0, name: value", "hex 00ff"},
      {"Invalid column type Text at index: 0, name: value", "a\xEF\xBF\xBD",
       "Invalid column type Text at index: 0, name: value"},
      {"Invalid column type Text at index: 0, name: value", "",
       "Invalid column type Text at index: 0, name: value"},
  };
  // Reduces a result to one string, the shown value or the error text, so a single table can hold
  // both outcomes.
  auto shown = [](auto result, auto show) { return result.ok() ? show(*result) : result.error(); };
  auto hex = [](const std::string& bytes) { return "hex " + util::hex_encode(bytes); };
  // The text seen in place reads as the copy does, NULL aside.
  auto view = [](std::optional<std::string_view> v) { return v ? std::string(*v) : "none"; };
  for (const auto& c : cases) {
    ASSERT_EQ(rows->step().value(), Step::Row);
    EXPECT_EQ(shown(rows->column_i64(0), [](std::int64_t v) { return std::to_string(v); }), c.i64);
    EXPECT_EQ(shown(rows->column_text(0), [](const std::string& v) { return v; }), c.text);
    EXPECT_EQ(shown(rows->column_blob(0), hex), c.blob);
    // The first row is NULL, which the view reader accepts and the strict readers refuse, so it
    // has no common expectation.
    if (&c != &cases[0]) {
      EXPECT_EQ(shown(rows->column_text_view_or_null(0), view), c.text);
    }
  }
  // Confirms that the table of cases covers the rows exactly, with none left over.
  EXPECT_EQ(rows->step().value(), Step::Done);
}

TEST_F(SqliteOwnDb, OptionalReadsAcceptNullOnly) {
  // Rowid 1 is the NULL and rowid 2 is the 7.
  auto rows = db_->prepare("SELECT v FROM t WHERE rowid IN (1, 2) ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->step_to_row().ok());
  EXPECT_EQ(rows->column_i64_or_null(0).value(), std::nullopt);
  EXPECT_EQ(rows->column_text_or_null(0).value(), std::nullopt);
  EXPECT_EQ(rows->column_blob_or_null(0).value(), std::nullopt);
  EXPECT_EQ(rows->column_text_view_or_null(0).value(), std::nullopt);
  ASSERT_TRUE(rows->step_to_row().ok());
  EXPECT_EQ(rows->column_i64_or_null(0).value(), 7);
  // "or null" widens the accepted types by NULL alone: an integer is still refused as text.
  EXPECT_FALSE(rows->column_text_or_null(0).ok());
  // The query has one column, so index 1 is just past the end. A negative index gets the same
  // error.
  EXPECT_EQ(rows->column_i64(1).error(), "Invalid column index: 1");
  EXPECT_EQ(rows->column_text_view_or_null(-1).error(), "Invalid column index: -1");
}

TEST_F(SqliteOwnDb, RowReaderKeepsTheFirstFailure) {
  auto rows = db_->prepare("SELECT 7, 'text', x'00ff', NULL AS gone");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->step_to_row().ok());
  struct Record {
    std::int64_t n = 0;
    std::string text;
    std::optional<std::string> none;
  };
  {
    RowReader r(*rows);
    // Braces evaluate their values from left to right, so the order of the fields settles which
    // failed read counts as the first.
    Record record{r.i64(0), r.text(1), r.text_or_null(3)};
    EXPECT_TRUE(r.has_blob(2));
    // finish takes the reader as an rvalue, so it is the last call on it. It gives back the
    // record, or the first failure if a read went wrong.
    auto done = std::move(r).finish(record);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->n, 7);
    EXPECT_EQ(done->text, "text");
    EXPECT_EQ(done->none, std::nullopt);
  }
  // Column 1 fails first; the later failures (a NULL where text is wanted, an index out of
  // range) do not replace its text, and values read after it are empty.
  RowReader r(*rows);
  // Nothing was stepped in between, so this second reader sees the same row and starts without a
  // failure.
  EXPECT_EQ(r.i64(0), 7);
  EXPECT_EQ(r.i64(1), 0);
  EXPECT_EQ(r.text(3), "");
  EXPECT_EQ(r.i64(9), 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(std::move(r).finish(Unit{}).error(), "Invalid column type Text at index: 1, name: 'text'");
}

// read_first_row with the bounded reads: the record of the first row, kNoRows, or the text of
// the first failed read (a later read does not replace it).
TEST_F(SqliteOwnDb, ReadFirstRowGivesTheRecordOrTheFirstFailure) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  // The callback below allows 4 bytes of text and 1 byte of blob, so 'abcde' and x'0102' are each
  // one byte too long. That is a result and not a failure, unlike a wrong type.
  const Case cases[] = {
      {"SELECT 7, 'abcd', x'01'", "7 abcd 01"},
      {"SELECT 7, 'abcde', x'0102'", "7 (too large) (too large)"},
      {"SELECT 7, NULL, NULL", "7 (none) (none)"},
      {"SELECT 7, 'abcd', x'01' WHERE 0", "Query returned no rows"},
      {"SELECT 7, 'abcd', 'x' AS b", "Invalid column type Text at index: 2, name: b"},
      {"SELECT 7, x'01' AS t, 'x' AS b", "Invalid column type Blob at index: 1, name: t"},
      {"SELECT 'n' AS n, 7 AS t, 'x'", "Invalid column type Text at index: 0, name: n"},
  };
  auto shown = [](const auto& bounded, auto show) -> std::string {
    if (bounded.too_large) return "(too large)";
    return bounded.value ? show(*bounded.value) : "(none)";
  };
  for (const auto& c : cases) {
    auto stmt = db_->prepare(c.sql);
    ASSERT_TRUE(stmt.ok()) << stmt.error();
    // The reads run in the order integer, text, blob. After a failed read the callback still
    // builds its string, but read_first_row returns the error in its place.
    auto record = read_first_row(*stmt, [&](RowReader& r) {
      std::string n = std::to_string(r.i64(0));
      std::string text = shown(r.text_view_bounded(1, 4), [](auto v) { return std::string(v); });
      return n + " " + text + " " + shown(r.blob_bounded(2, 1), util::hex_encode);
    });
    EXPECT_EQ(record.ok() ? *record : record.error(), c.expected) << c.sql;
  }
}

TEST_F(SqliteOwnDb, ForEachRowStopsAfterTheRowThatSaysSo) {
  auto rows = db_->prepare("SELECT v AS value FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  int seen = 0;
  // Stopping counts as success. The callback may return nothing, a Walk, or a Result<Walk> as in
  // the next test.
  auto walked =
      for_each_row(*rows, [&](RowReader&) { return ++seen == 2 ? Walk::Stop : Walk::Next; });
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_EQ(seen, 2);
  // Nothing was stepped past the second row: the next step gives the third, 1.5.
  ASSERT_EQ(rows->step().value(), Step::Row);
  EXPECT_EQ(rows->column_i64(0).error(), "Invalid column type Real at index: 0, name: value");
}

TEST_F(SqliteOwnDb, ForEachRowFailsWhenTheRowThatStopsFails) {
  auto rows = db_->prepare("SELECT v AS value FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  // The first row is NULL: its failed read wins over the Stop.
  auto walked = for_each_row(*rows, [](RowReader& r) {
    // The return value is dropped on purpose: the failure stays in the reader, where for_each_row
    // finds it.
    r.i64(0);
    return Walk::Stop;
  });
  EXPECT_EQ(walked.error(), "Invalid column type Null at index: 0, name: value");
  ASSERT_TRUE(rows->reset().ok());
  int seen = 0;
  // The return type is spelled out because the two returns differ in type. An error from the
  // callback ends the walk, so seen stays at 3 of the seven rows.
  auto failed = for_each_row(*rows, [&](RowReader&) -> Result<Walk> {
    if (++seen == 3) return fail("third row");
    return Walk::Next;
  });
  EXPECT_EQ(failed.error(), "third row");
  EXPECT_EQ(seen, 3);
}

TEST_F(SqliteOwnDb, BindsNumberedParameters) {
  ASSERT_TRUE(db_->execute("CREATE TABLE p (a, b, c, d)").ok());
  // The numbers and not the positions decide: column a takes parameter 2 and column b parameter 1.
  auto insert = db_->prepare("INSERT INTO p VALUES (?2, ?1, ?3, ?4)");
  ASSERT_TRUE(insert.ok());
  // The length is given because a plain literal would end at the NUL. The bytes after it must
  // survive both the bind and the read.
  ASSERT_TRUE(insert->bind_text(1, std::string("a\0b", 3)).ok());
  ASSERT_TRUE(insert->bind_i64(2, INT64_MIN).ok());
  // An empty blob must not turn into NULL. The strict column_blob below refuses NULL, so it would
  // notice.
  ASSERT_TRUE(insert->bind_blob(3, "").ok());
  ASSERT_TRUE(insert->bind_null(4).ok());
  // The statement has four parameters. The failed bind does not spoil it: the step that follows
  // still inserts the row.
  EXPECT_EQ(insert->bind_null(5).error(), "column index out of range");
  ASSERT_EQ(insert->step().value(), Step::Done);

  auto read = db_->prepare("SELECT a, b, c, d FROM p WHERE b = ?1");
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->bind_text(1, std::string("a\0b", 3)).ok());
  ASSERT_TRUE(read->step_to_row().ok());
  EXPECT_EQ(read->column_i64(0).value(), INT64_MIN);
  EXPECT_EQ(read->column_text(1).value(), std::string("a\0b", 3));
  EXPECT_EQ(read->column_blob(2).value(), "");
  EXPECT_EQ(read->column_blob_or_null(3).value(), std::nullopt);
  // SQLite refuses to bind while a statement is part way through its rows, so the reset comes
  // first.
  ASSERT_TRUE(read->reset().ok());
  ASSERT_TRUE(read->bind_text(1, "other").ok());
  EXPECT_EQ(read->step_to_row().error(), kNoRows);
  // prepare takes a single statement, while execute runs several, as the fixture's SetUp does.
  EXPECT_EQ(db_->prepare("SELECT 1; SELECT 2").error(), "Multiple statements provided");
}

TEST(SqliteOwnDbOpen, CreatesOnlyWhenAsked) {
  test::TempDir dir;
  // Without the create flag a missing file is an error, and the attempt must not leave an empty
  // file behind.
  EXPECT_EQ(open_own_db(dir / "new.db", false).error(), "unable to open database file");
  EXPECT_FALSE(fs::exists(dir / "new.db"));
  auto made = open_own_db(dir / "new 100%.db", true);
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_TRUE(made->execute("CREATE TABLE x (a)").ok());
  EXPECT_TRUE(fs::exists(dir / "new 100%.db"));
}

}  // namespace
}  // namespace qv::sqlite
