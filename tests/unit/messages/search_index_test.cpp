// The search index on real SQLite files: when it is built, where it lives, what it holds, when
// it is trusted, rebuilt or left alone, and what it prints when it cannot be used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "backup/unlocked_keys.h"
#include "messages/search/index.h"
#include "messages/search/index_build.h"
#include "messages/search/index_cleanup.h"
#include "messages/search/search.h"
#include "messages/sms_db.h"
#include "support/test_support.h"
#include "unit/messages/sms_builder.h"
#include "util/sqlite.h"

namespace qv::messages::search_index {
namespace {

namespace fs = std::filesystem;
using test_sms::Message;
using test_sms::ScratchBackup;
using test_sms::SmsBuilder;

// Sets QUILLVAULT_FTS_MIN for one scope (unset with none).
class Threshold {
 public:
  // A null pointer unsets the variable, which is a different case from setting it to "".
  explicit Threshold(const char* value) {
    if (value)
      setenv("QUILLVAULT_FTS_MIN", value, 1);
    else
      unsetenv("QUILLVAULT_FTS_MIN");
  }
  // Leaves the variable unset instead of restoring the earlier value. Inside a SearchIndexTest
  // this also ends the fixture's "0", so later calls in that test see the default threshold.
  ~Threshold() { unsetenv("QUILLVAULT_FTS_MIN"); }
};

// `count` messages "message {i}" in one chat, written in one statement.
void write_numbered(const fs::path& sms, std::int64_t count) {
  // Row i reads "message i" with nothing after the number, so a search also meets longer numbers:
  // of 40 rows, "message 3" finds 3 and 30 to 39.
  SmsBuilder db(sms);
  auto chat = db.chat(45, {db.handle("+15550001")});
  db.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count) +
         ") INSERT INTO message (guid, text, date) SELECT 'g' || i, 'message ' || i, i FROM n");
  db.run("INSERT INTO chat_message_join (chat_id, message_id) SELECT " + std::to_string(chat) +
         ", ROWID FROM message");
}

// Lets tests compare which ids came back without relying on their order. Duplicates are kept, so
// an id returned twice still fails a comparison.
std::vector<std::int64_t> sorted(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The threshold of "0" holds for each test that sets none of its own, so databases of a few rows
// get an index too.
struct SearchIndexTest : ::testing::Test {
  test::Sandbox sandbox;
  ScratchBackup scratch;
  Threshold every_database{"0"};

  sqlite::Database connect(const backup::OpenBackup& backup) {
    auto db = messages::sms_connection(backup);
    EXPECT_TRUE(db) << db.error();
    return std::move(db).value();
  }
  fs::path index_of(const backup::OpenBackup& backup) {
    auto path = index_path(backup, scratch.sms());
    EXPECT_TRUE(path) << path.error();
    return *path;
  }
  // An empty optional means that the index gives no answer and the search has to scan; an empty
  // list means that the index was asked and nothing matched.
  std::optional<std::vector<std::int64_t>> candidates_for(std::string_view query) {
    auto backup = scratch.open();
    auto db = connect(backup);
    return candidates(backup, db, query);
  }
  // Reports an error as a test failure and then returns an empty optional, so nullopt without a
  // failure means that no index was wanted.
  std::optional<fs::path> ready() {
    auto backup = scratch.open();
    auto db = connect(backup);
    auto path = ensure_ready(backup, db);
    EXPECT_TRUE(path) << path.error();
    return path ? *path : std::nullopt;
  }
};

TEST(SearchIndexThreshold, TakesOnlyASignAndDecimalDigits) {
  struct Case {
    const char* value;
    std::int64_t threshold;
  };
  // The whole value has to be a number: a space, a fraction or an exponent sends it back to 50000.
  // Both ends of the 64-bit range are taken as they are, while 9223372036854775808, one past the
  // top, gives the default and is not clamped.
  const Case cases[] = {
      {nullptr, 50000},     {"", 50000},         {"500", 500},          {"+500", 500},
      {"-3", -3},           {"0", 0},            {"-0", 0},             {" 500", 50000},
      {"500 ", 50000},      {"5e2", 50000},      {"500.0", 50000},      {"5,000", 50000},
      {"+", 50000},         {"-", 50000},        {"+-5", 50000},        {"--5", 50000},
      {"++5", 50000},       {"0x10", 50000},     {"\xef\xbc\x95", 50000},  // full-width 5
      {"9223372036854775807", INT64_MAX},        {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 50000},            {"+0007", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(threshold_from(c.value), c.threshold) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(SearchIndexTest, DefaultThresholdIndexesFromFiftyThousandMessages) {
  // Replaces the fixture's "0" for this test, which is about the default.
  Threshold unset(nullptr);
  // One below the limit gets no index, and 50000 exactly does: the threshold is inclusive.
  write_numbered(scratch.sms(), 49999);
  EXPECT_EQ(ready(), std::nullopt);
  auto dir = search_index_dir();
  ASSERT_TRUE(dir);
  EXPECT_FALSE(fs::exists(*dir));  // nothing on disk is touched

  write_numbered(scratch.sms(), 50000);
  scratch.age(1);
  auto path = ready();
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::exists(*path));
}

TEST_F(SearchIndexTest, EnvironmentLowersTheThreshold) {
  write_numbered(scratch.sms(), 500);
  // With 500 messages a threshold of 500 is just met, and zero or a negative one is met by any
  // count.
  for (const char* value : {"500", "+500", "-1", "0"}) {
    Threshold t(value);
    EXPECT_TRUE(ready()) << value;
  }
  // 501 is one too many, and the other three are not plain numbers and count as 50000. The index
  // built by the first loop is still on disk, so this also shows that the threshold is applied
  // even when a usable file exists.
  for (const char* value : {"501", " 500", "5e2", ""}) {
    Threshold t(value);
    EXPECT_EQ(ready(), std::nullopt) << value;
  }
}

TEST_F(SearchIndexTest, PlainBackupsAreNamedByTheirSmsPath) {
  write_numbered(scratch.sms(), 3);
  ScratchBackup other;
  auto a = index_path(scratch.open(), scratch.sms());
  // A second open of the same backup must give the same name, or no later session would find the
  // index again.
  auto again = index_path(scratch.open(), scratch.sms());
  auto b = index_path(other.open(), other.sms());
  ASSERT_TRUE(a && again && b);
  EXPECT_EQ(*a, *again);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), *search_index_dir());
  EXPECT_EQ(a->parent_path(), sandbox.cache() / "com.quillvault.app/tmp/quillvault-search");
  std::string name = a->filename().string();
  // Sixteen hexadecimal digits and ".db" make 19 characters.
  EXPECT_EQ(name.size(), 19u) << name;
  EXPECT_TRUE(name.ends_with(".db")) << name;
  EXPECT_EQ(name.substr(0, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_EQ(ready(), *a);
}

TEST_F(SearchIndexTest, EncryptedBackupKeepsItsIndexInTheWorkFolder) {
  test::TempDir tmp;
  test::run_fixture({"--scenario", "encrypted", "--out", (tmp / "enc").string(), "--expect",
                     (tmp / "enc.json").string()});
  auto keys = backup::derive_keys(tmp / "enc", "password");
  ASSERT_TRUE(keys) << keys.error();
  // The keys are moved into shared ownership, so `keys` must not be used after this.
  auto backup = backup::OpenBackup::open_with_keys(
      tmp / "enc", std::make_shared<const backup::UnlockedKeys>(std::move(keys).value()));
  ASSERT_TRUE(backup) << backup.error();
  auto db = connect(*backup);
  auto path = ensure_ready(*backup, db);
  ASSERT_TRUE(path && *path) << (path ? "no index" : path.error());
  // The index holds message text in readable form, so that of an encrypted backup stays with its
  // decrypted files and not in the shared search folder.
  EXPECT_EQ(**path, backup->decryption()->work_dir / "search-index.db");
  EXPECT_TRUE(fs::exists(**path));
}

TEST_F(SearchIndexTest, IndexesTheTextRuleLowerCased) {
  {
    SmsBuilder db(scratch.sms());
    auto chat = db.chat(45, {db.handle("+15550001")});
    // The rows go into a new table in this order, so the numbers beside them are the ROWIDs that
    // the cases below expect.
    std::vector<Message> rows = {
        {.text = "Straße İstanbul ΣΟΣ"},                                  // 1
        {.text = std::nullopt, .body = test_sms::typedstream_body("Only In Body")},  // 2
        {.text = "", .body = test_sms::typedstream_body("hidden body")},  // 3: "" wins
        {.text = std::nullopt},                                           // 4: no text
        {.text = "she said \"hi\" twice"},                                // 5
        {.text = "日本語のテキスト 👍🏽"},                                    // 6
        {.text = std::string("NUL\0inside", 10)},                       // 7
    };
    for (const auto& m : rows) db.file(chat, db.message(m));
  }
  struct Case {
    std::string query;
    std::optional<std::vector<std::int64_t>> ids;
  };
  const Case cases[] = {
      {"inside", std::vector<std::int64_t>{7}},  // FTS5 alone would stop reading at the NUL
      {std::string("l\0i", 3), std::vector<std::int64_t>{7}},
      {"straße", std::vector<std::int64_t>{1}},
      {"i\u0307stanbul", std::vector<std::int64_t>{1}},
      {"σος", std::vector<std::int64_t>{1}},
      {"only in body", std::vector<std::int64_t>{2}},
      {"hidden", std::vector<std::int64_t>{}},
      {"\"hi\"", std::vector<std::int64_t>{5}},
      {"id \"h", std::vector<std::int64_t>{5}},
      {"\" tw", std::vector<std::int64_t>{5}},
      {"テキス", std::vector<std::int64_t>{6}},
      {"ト 👍", std::vector<std::int64_t>{6}},
      {"日本", std::nullopt},  // two characters of several bytes each
      {"ab", std::nullopt},
      {"nothing like it", std::vector<std::int64_t>{}},
      {"said OR twice", std::vector<std::int64_t>{}},  // no query syntax: one phrase
      {"hi* NEAR(x)", std::vector<std::int64_t>{}},
  };
  for (const auto& c : cases) {
    auto ids = candidates_for(c.query);
    // Compared before the contents, so that "not answered by the index" cannot pass for "no
    // match".
    ASSERT_EQ(ids.has_value(), c.ids.has_value()) << c.query;
    if (ids) {
      EXPECT_EQ(sorted(*ids), *c.ids) << c.query;
    }
  }
}

// The messages are indexed in parts by ranges of ROWIDs: whatever the ROWIDs, each message is
// found once, and every part's table holds together.
TEST_F(SearchIndexTest, EveryRowidRangeIsIndexedOnce) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The sets aim at the edges of splitting a range: no rows, fewer rows than parts may need, wide
  // gaps, and both ends of the 64-bit range. From kMin to kMax the distance does not fit in an
  // int64, and nothing lies above kMax to serve as an open upper bound.
  const std::vector<std::vector<std::int64_t>> cases = {
      {},
      {7},
      {1, 2, 3},
      {1, 2, 3, 4, 5, 6, 7, 8, 9},
      {-5, 0, 3, 1000000},
      {kMin, -1, 1, kMax},
      {kMax - 3, kMax - 2, kMax - 1, kMax},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& rowids = cases[i];
    SCOPED_TRACE(i);
    {
      SmsBuilder db(scratch.sms());
      for (std::int64_t rowid : rowids) {
        std::string id = std::to_string(rowid);
        // The messages are filed in no chat, so finding them shows that the index covers the
        // message table itself and leaves chats to the search.
        db.run("INSERT INTO message (ROWID, guid, text, date) VALUES (" + id + ", 'g" + id +
               "', 'Needle " + id + "', 1)");
      }
    }
    // A different age on each pass changes the stamp, so the index of the pass before is not taken
    // for current.
    scratch.age(static_cast<int>(i) + 1);
    auto ids = candidates_for("needle");
    ASSERT_TRUE(ids);
    // The expected lists are written in ascending order. A row indexed by two neighbouring parts
    // would appear twice here and fail.
    EXPECT_EQ(sorted(*ids), rowids);
    auto path = ready();
    ASSERT_TRUE(path);
    auto index = sqlite::open_own_db(*path, false);
    ASSERT_TRUE(index) << index.error();
    // Inserting 'integrity-check' into the column named after the table is an FTS5 command, not a
    // row: it verifies the table's inner structures and fails if they disagree.
    for (const auto& table : index_tables()) {
      EXPECT_TRUE(index->execute("INSERT INTO " + table + " (" + table + ") VALUES ('integrity-check')"))
          << table;
    }
  }
}

TEST_F(SearchIndexTest, ShortQueriesNeverTouchTheIndex) {
  write_numbered(scratch.sms(), 10);
  EXPECT_EQ(candidates_for("me"), std::nullopt);
  // Four bytes but two characters, so a length taken in bytes would wrongly let this query
  // through.
  EXPECT_EQ(candidates_for("\xc5\xbc\xc5\xba"), std::nullopt);
  // Has to come before the next query, which is long enough to build the index and create the
  // folder.
  EXPECT_FALSE(fs::exists(*search_index_dir()));
  // "age" is the end of "message", so all ten rows match: the lookup works inside words, not only
  // at their start.
  auto three = candidates_for("age");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 10u);
}

TEST_F(SearchIndexTest, RebuildsOnlyWhenTheStampChanges) {
  write_numbered(scratch.sms(), 20);
  auto first = ready();
  ASSERT_TRUE(first);
  // Taken after the first build, so the counts below speak only of what follows.
  std::uint64_t builds = builds_started();
  EXPECT_EQ(ready(), first);
  EXPECT_EQ(builds_started(), builds);

  write_numbered(scratch.sms(), 30);  // new contents, new size
  // The path is the same although the contents are new: it depends on where sms.db lies, and the
  // stamp inside the file tells whether it is current.
  EXPECT_EQ(ready(), first);
  EXPECT_EQ(builds_started(), builds + 1);
  EXPECT_EQ(candidates_for("message")->size(), 30u);

  scratch.age(5);  // same bytes, touched
  EXPECT_EQ(ready(), first);
  EXPECT_EQ(builds_started(), builds + 2);
}

// Damage done to a finished index file.
struct Damage {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*apply)(const fs::path& index);
};

// Also used on sms.db. A failed ASSERT leaves only this helper, so the calling test goes on with
// the failure recorded.
void run_sql(const fs::path& file, const char* sql) {
  auto db = sqlite::open_own_db(file, false);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->execute(sql));
}

// The first five spoil the recorded stamp in a readable database, and the others spoil the file
// itself. "stamp as bytes" keeps the same content but changes its SQLite type, which must be
// enough for a mismatch.
const Damage kDamages[] = {
    {"missing meta row", [](const fs::path& p) { run_sql(p, "DELETE FROM meta"); }},
    {"missing meta table", [](const fs::path& p) { run_sql(p, "DROP TABLE meta"); }},
    {"NULL stamp", [](const fs::path& p) { run_sql(p, "UPDATE meta SET v = NULL"); }},
    {"other stamp", [](const fs::path& p) { run_sql(p, "UPDATE meta SET v = '1:2'"); }},
    {"stamp as bytes", [](const fs::path& p) { run_sql(p, "UPDATE meta SET v = CAST(v AS BLOB)"); }},
    {"garbage bytes", [](const fs::path& p) { test::write_file(p, std::string(4096, '\x5a')); }},
    {"empty file", [](const fs::path& p) { test::write_file(p, ""); }},
    {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 3); }},
    {"a folder", [](const fs::path& p) {
       // A file cannot be renamed over a folder, so a rebuild has to clear this away before its
       // result can take the place.
       fs::remove(p);
       fs::create_directory(p);
     }},
};

TEST_F(SearchIndexTest, DamagedIndexesAreRebuilt) {
  write_numbered(scratch.sms(), 2000);
  for (const auto& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    // On each pass but the first this returns the index that the previous pass had rebuilt, so
    // every kind of damage starts from a good file.
    auto path = ready();
    ASSERT_TRUE(path);
    damage.apply(*path);
    std::uint64_t builds = builds_started();
    // Of 2000 rows only 1999 contains this text. The right id shows that the search was answered
    // from the rebuilt index and not from what was left of the old one.
    auto ids = candidates_for("message 1999");
    EXPECT_EQ(builds_started(), builds + 1);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, std::vector<std::int64_t>{1999});
    // The repaired file is accepted on the next call with no further build, so the damage does not
    // cause a rebuild at every search.
    EXPECT_EQ(ready(), path);
    EXPECT_EQ(builds_started(), builds + 1);
  }
}

// A search that the index cannot narrow leans on an index only when one is in place for the
// current sms.db and says that its rows read cleanly; asking never builds one.
TEST_F(SearchIndexTest, OnlyAReadyCurrentIndexOfCleanRowsVouchesForThem) {
  write_numbered(scratch.sms(), 100);
  // Wraps the question in a check of the build counter, so each use below also proves that asking
  // started no build.
  auto vouches = [&] {
    auto backup = scratch.open();
    auto db = connect(backup);
    std::uint64_t builds = builds_started();
    bool answer = ready_index_vouches_clean_rows(backup, db);
    EXPECT_EQ(builds_started(), builds);
    return answer;
  };
  EXPECT_FALSE(vouches());
  EXPECT_FALSE(fs::exists(index_of(scratch.open())));
  ASSERT_TRUE(ready());
  EXPECT_TRUE(vouches());

  // With 100 messages a threshold of 101 is not met, so even a current index is not relied upon.
  // The variable is set directly because a Threshold would leave it unset afterwards.
  setenv("QUILLVAULT_FTS_MIN", "101", 1);
  EXPECT_FALSE(vouches());
  setenv("QUILLVAULT_FTS_MIN", "0", 1);

  scratch.age(1);
  EXPECT_FALSE(vouches());  // the index is that of the sms.db before

  for (const auto& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    // Rebuilds what the previous pass damaged; on the first pass it replaces the index made
    // outdated by the ageing above.
    auto path = ready();
    ASSERT_TRUE(path);
    damage.apply(*path);
    EXPECT_FALSE(vouches());
  }

  // A NULL date does not stop the build, as ready() still succeeds, but the index then records
  // that not all rows read cleanly and no longer vouches for them.
  run_sql(scratch.sms(), "UPDATE message SET date = NULL WHERE ROWID = 7");
  scratch.age(2);
  ASSERT_TRUE(ready());
  EXPECT_FALSE(vouches());
}

// The names in the index folder other than finished indexes and their lock files.
std::vector<std::string> stray_files(const fs::path& dir) {
  // A folder that does not exist gives an empty list as well, because the error code keeps the
  // iterator from throwing.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".db") && !name.ends_with(".lock")) names.push_back(name);
  }
  return names;
}

TEST_F(SearchIndexTest, FailedBuildLeavesNoTemporaryFileAndSearchScans) {
  {
    SmsBuilder db(scratch.sms());
    auto chat = db.chat(45, {db.handle("+15550001")});
    // Filed in a chat, so the full scan can still find it once the index has failed.
    db.file(chat, db.message({.text = "findable words"}));
    // Outside every chat, so only the index build reads it.
    db.run("INSERT INTO message (guid, text, date) VALUES ('bad', X'66FF6F', 1)");
  }
  testing::internal::CaptureStderr();
  auto backup = scratch.open();
  auto hits = search_messages_impl(backup, "Findable", SearchFilters{});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].text, "findable words");
  // Compared in full: one line for one failed build, naming the column that held a BLOB where text
  // was expected.
  EXPECT_EQ(err,
            "[search-index] falling back to full scan: Invalid column type Blob at index: 1, "
            "name: text\n");
  EXPECT_TRUE(stray_files(*search_index_dir()).empty());
  // The build fails before its result is put in place, so a later search does not meet a
  // half-filled index.
  EXPECT_FALSE(fs::exists(index_of(backup)));
}

TEST_F(SearchIndexTest, UnusableIndexFolderPrintsTheDiagnosticsAndSearchStillAnswers) {
  write_numbered(scratch.sms(), 40);
  auto dir = search_index_dir();
  ASSERT_TRUE(dir);
  // A plain file where the folder should be makes creating the folder fail, whatever rights the
  // test runs with.
  test::write_file(*dir, "not a folder");

  auto backup = scratch.open();
  auto db = connect(backup);
  testing::internal::CaptureStderr();
  // The next three calls each print one line, in this order, which the checks on lines[0] to
  // lines[2] rely on.
  auto ids = candidates(backup, db, "message 3");
  prewarm(backup, db);
  auto hits = search_messages_impl(backup, "MESSAGE 3", SearchFilters{});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids, std::nullopt);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), 11u);  // 3 and 30 to 39
  // Only the beginnings are compared, since the rest of each line is the system's own wording of
  // the error.
  const std::string scan = "[search-index] falling back to full scan: create index dir: ";
  const std::string warm = "[search-index] prewarm failed (will build on first search): create index dir: ";
  std::vector<std::string> lines;
  // Collects text up to each newline. An unfinished last line would be left out, which is why the
  // ending is checked separately below.
  for (std::size_t at = 0, end; (end = err.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(err.substr(at, end - at));
  ASSERT_EQ(lines.size(), 3u) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_TRUE(lines[0].starts_with(scan)) << err;
  EXPECT_TRUE(lines[1].starts_with(warm)) << err;
  EXPECT_TRUE(lines[2].starts_with(scan)) << err;
}

TEST_F(SearchIndexTest, MissingSmsDbAndMissingTableFail) {
  write_numbered(scratch.sms(), 5);
  auto backup = scratch.open();
  auto db = connect(backup);
  // An empty database has no message table, so ensure_ready stops at counting the messages and
  // passes SQLite's error on unchanged.
  auto empty = sqlite::open_own_db(scratch.dir() / "empty.db", true);
  ASSERT_TRUE(empty);
  auto counted = ensure_ready(backup, *empty);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error(), "no such table: message");

  // On Linux the open connection outlives the deleted file, so it is the missing path and not the
  // connection that has to give the error.
  fs::remove(scratch.sms());
  auto gone = ensure_ready(backup, db);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No Messages database (sms.db) found in this backup.");
}

}  // namespace
}  // namespace qv::messages::search_index
