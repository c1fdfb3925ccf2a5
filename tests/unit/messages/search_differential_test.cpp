// The index never changes an answer: random queries (quotes, non-ASCII, emoji, query syntax,
// one and two characters) with random filters, each answered by the direct scan and through
// the index, on random databases written here (messages filed under several chats, some of them
// gone) and on generated backups of several profiles. Every hit stands under a chat of the chat
// list, once per message and conversation.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "messages/chats.h"
#include "messages/dates.h"
#include "messages/search/index.h"
#include "messages/search/search.h"
#include "messages/sms_db.h"
#include "support/test_support.h"
#include "unit/messages/sms_builder.h"
#include "util/unicode.h"

namespace qv::messages {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_sms::Message;
using test_sms::ScratchBackup;
using test_sms::SmsBuilder;

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kEpochMs = 978307200000;

const std::vector<std::string> kFragments = {
    "hello", "World", "the", "a", "lol", "OK", "ok", "meeting at 5", "café", "cafe\u0301",
    "Straße", "STRASSE", "\u0130stanbul", "istanbul", "\u03a3\u039f\u03a3", "\u03c3\u03bf\u03c2",
    "\u039f\u0394\u039f\u03a3", "naïve", "日本語", "テキスト", "😀", "👍🏽", "❤️", "👨‍👩‍👧",
    "\"", "\"\"", "'", "\u201cquoted\u201d", "a\"b", "http://x.example", "WWW.Site.org",
    "\u212a", "\u212b", "\ufb01", "\u01c5", "\u216b", "\u13f8", "\u13f0", "\t", "  ", "\u00c0\u00c9\u00ce",
    std::string("x\0y", 3), "\u00a0", "AND", "OR", "NOT", "NEAR(a b)", "*", "^", "(", ")", ":",
    "-", "+", "body:", "ab", "abc", "zz", "\U0001F600\U0001F600\U0001F600"};

const std::vector<std::pair<const char*, const char*>> kAttachments = {
    {"~/a/IMG_1.JPG", nullptr}, {"~/a/clip.mov", "video/quicktime"}, {"noext", "Image/png"},
    {nullptr, "image/heic"},    {"~/a/file.pdf", "application/pdf"}, {"~/a/x.HeIf", nullptr},
    {"~/a/v.MP4", nullptr},     {nullptr, nullptr}};

using Rng = std::mt19937_64;

template <class T>
const T& pick(Rng& rng, const std::vector<T>& v) {
  return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
}
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }
std::int64_t between(Rng& rng, std::int64_t lo, std::int64_t hi) {
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

std::string random_text(Rng& rng) {
  std::string text;
  for (auto n = between(rng, 1, 6); n > 0; --n) {
    if (!text.empty() && chance(rng, 0.7)) text += " ";
    text += pick(rng, kFragments);
  }
  return text;
}

// The texts written, for queries cut out of them.
struct Written {
  std::vector<std::string> texts;
  std::vector<std::int64_t> chats;
  std::int64_t dates = 0;  // stored dates run from 1 to this many seconds
};

// `messages` rows, a random number from 20 to 90 when none.
Written write_random(const fs::path& sms, Rng& rng, std::optional<std::int64_t> messages = std::nullopt) {
  test_sms::Schema schema{chance(rng, 0.8), chance(rng, 0.8), chance(rng, 0.7)};
  SmsBuilder db(sms, schema);
  Written w;
  w.dates = between(rng, 3, 40);  // few dates: many ties
  std::vector<std::int64_t> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(db.handle("+1555000" + std::to_string(i)));
  for (int i = 0; i < 8; ++i) {
    bool group = chance(rng, 0.25);
    std::vector<std::int64_t> members;
    if (group) {
      members = {handles[0], handles[1], pick(rng, handles)};
    } else if (!chance(rng, 0.1)) {
      members = {handles[static_cast<std::size_t>(between(rng, 0, 2))]};  // siblings likely
    }
    w.chats.push_back(db.chat(group ? 43 : 45, members));
  }
  const std::vector<std::optional<std::int64_t>> types = {
      std::nullopt, 0, 0, 0, 2000, 2003, 2007, 3001, 3007, 1000, 2008, 1999};
  for (auto n = messages.value_or(between(rng, 20, 90)); n > 0; --n) {
    Message m;
    double kind = std::uniform_real_distribution<>(0, 1)(rng);
    std::string text = random_text(rng);
    if (kind < 0.7) {
      m.text = text;
    } else if (kind < 0.85) {
      m.body = test_sms::typedstream_body(text);
    } else if (kind < 0.93) {
      m.text = "";
      m.body = test_sms::typedstream_body(text);
    }
    if (m.text || m.body) w.texts.push_back(text);
    m.from_me = chance(rng, 0.3);
    m.date = chance(rng, 0.1) ? 0 : between(rng, 1, w.dates) * kSecond;
    m.handle = chance(rng, 0.1) ? 99 : handles[static_cast<std::size_t>(between(rng, 0, 3))];
    m.type = pick(rng, types);
    auto id = db.message(m);
    double filed = std::uniform_real_distribution<>(0, 1)(rng);
    auto chat = pick(rng, w.chats);
    if (filed < 0.9) db.file(chat, id, *m.date);
    if (filed > 0.6 && filed < 0.85) db.file(pick(rng, w.chats), id, *m.date);
    if (filed > 0.7 && filed < 0.75) db.file(pick(rng, w.chats), id, *m.date);
    if (schema.recoverable && filed > 0.8) db.recoverable(pick(rng, w.chats), id);
    if (chance(rng, 0.2)) {
      auto [filename, mime] = pick(rng, kAttachments);
      db.attachment(id, filename ? std::optional<std::string>(filename) : std::nullopt,
                    mime ? std::optional<std::string>(mime) : std::nullopt);
    }
  }
  // Now and then a row that fails any search whose query it matches.
  if (chance(rng, 0.25)) db.run("UPDATE message SET date = NULL WHERE ROWID = 3");
  // Now and then a chat that is gone while its join rows stay.
  if (chance(rng, 0.5)) db.run("DELETE FROM chat WHERE ROWID = " + std::to_string(pick(rng, w.chats)));
  return w;
}

std::vector<std::string> code_points(const std::string& text) {
  std::vector<std::string> out;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80 || out.empty())
      out.emplace_back(1, static_cast<char>(c));
    else
      out.back().push_back(static_cast<char>(c));
  }
  return out;
}

std::string random_query(Rng& rng, const std::vector<std::string>& texts) {
  double kind = std::uniform_real_distribution<>(0, 1)(rng);
  std::string q;
  if (kind < 0.6 && !texts.empty()) {
    auto cps = code_points(pick(rng, texts));
    auto length = std::min<std::int64_t>(between(rng, 1, 10), static_cast<std::int64_t>(cps.size()));
    auto start = between(rng, 0, static_cast<std::int64_t>(cps.size()) - length);
    for (auto i = start; i < start + length; ++i) q += cps[static_cast<std::size_t>(i)];
  } else if (kind < 0.9) {
    q = random_text(rng);
  } else if (kind < 0.95) {
    q = chance(rng, 0.5) ? "" : " \u3000 ";
  } else {
    q = pick(rng, kFragments) + "\"" + pick(rng, kFragments);
  }
  if (chance(rng, 0.2)) q = util::to_upper(q);
  if (chance(rng, 0.1)) q = " " + q + "\n";
  return q;
}

// Dates are drawn from [lo_ms, hi_ms] and a second beyond it on either side.
Json random_filters(Rng& rng, const std::vector<std::int64_t>& chats, std::int64_t lo_ms,
                    std::int64_t hi_ms) {
  Json f = Json::object();
  auto some_chat = [&] { return chance(rng, 0.9) ? pick(rng, chats) : std::int64_t{999}; };
  if (chance(rng, 0.2)) f["chat_id"] = some_chat();
  if (chance(rng, 0.15)) {
    f["chat_ids"] = Json::array();
    for (auto n = between(rng, 0, 3); n > 0; --n) f["chat_ids"].push_back(some_chat());
  }
  auto date_ms = [&] { return between(rng, lo_ms - 1000, hi_ms + 1000); };
  if (chance(rng, 0.2)) f["from_ms"] = date_ms();
  if (chance(rng, 0.2)) f["to_ms"] = date_ms();
  if (chance(rng, 0.3)) {
    static const std::vector<std::string> contents = {"photos", "videos", "attachments", "links",
                                                      "", "Links", "other"};
    f["content"] = pick(rng, contents);
  }
  if (chance(rng, 0.4)) f["include_deleted"] = chance(rng, 0.5);
  return f;
}

std::string answer_text(const Result<std::vector<SearchHit>>& hits) {
  if (!hits) return "failure: " + hits.error();
  std::string out;
  for (const auto& h : *hits) out += json::dump_compact(to_json(h)) + "\n";
  return out;
}

struct Differential {
  int queries = 0;
  int through_index = 0;
};

// The ids of the chat list.
std::set<std::int64_t> listed_chats(const backup::OpenBackup& backup) {
  auto chats = list_chats_from(backup);
  EXPECT_TRUE(chats) << chats.error();
  std::set<std::int64_t> ids;
  if (chats)
    for (const auto& chat : *chats) ids.insert(chat.id);
  return ids;
}

// Every hit under a chat of the chat list, no message twice under one conversation.
void expect_listed_conversations(const Result<std::vector<SearchHit>>& hits,
                                 const std::set<std::int64_t>& listed) {
  if (!hits) return;
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  for (const auto& h : *hits) {
    EXPECT_TRUE(listed.contains(h.chat_id)) << "message " << h.message_id << " chat " << h.chat_id;
    EXPECT_TRUE(seen.emplace(h.message_id, h.chat_id).second) << "message " << h.message_id;
  }
}

// Asks every query both ways and expects the same answer; counts those the index answered.
// With `listed`, also checks the hits' conversations against the chat list.
void compare(const backup::OpenBackup& backup, const std::string& query, const Json& filters,
             Differential& tally, const std::set<std::int64_t>* listed = nullptr) {
  SCOPED_TRACE("query " + json::dump_compact(Json(query)) + " filters " + json::dump_compact(filters));
  auto f = read_search_filters(filters);
  ASSERT_TRUE(f) << f.error();
  setenv("QUILLVAULT_FTS_MIN", "9223372036854775807", 1);
  auto scan = search_messages_impl(backup, query, *f);
  std::string scanned = answer_text(scan);
  if (listed) expect_listed_conversations(scan, *listed);
  setenv("QUILLVAULT_FTS_MIN", "0", 1);
  testing::internal::CaptureStderr();
  // A query too short for the index is walked newest first only once an index is ready.
  if (auto db = messages::sms_connection(backup)) search_index::prewarm(backup, *db);
  std::string indexed = answer_text(search_messages_impl(backup, query, *f));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(indexed, scanned);
  ++tally.queries;

  EXPECT_EQ(err, "");
  std::string q = util::to_lower(util::trim(query));
  if (code_points(q).size() < 3) return;
  auto db = messages::sms_connection(backup);
  ASSERT_TRUE(db);
  if (search_index::candidates(backup, *db, q)) ++tally.through_index;
}

TEST(SearchDifferential, IndexAndScanAgreeOnRandomDatabases) {
  test::Sandbox sandbox;
  ScratchBackup scratch;
  Differential tally;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("database seed " + std::to_string(seed));
    Rng rng(seed);
    Written written = write_random(scratch.sms(), rng);
    scratch.age(static_cast<int>(seed));
    auto backup = scratch.open();
    auto listed = listed_chats(backup);
    for (int i = 0; i < 40; ++i)
      compare(backup, random_query(rng, written.texts),
              random_filters(rng, written.chats, kEpochMs, kEpochMs + written.dates * 1000), tally,
              &listed);
  }
  unsetenv("QUILLVAULT_FTS_MIN");
  EXPECT_GE(tally.through_index, tally.queries / 3);
}

// One phrase in thousands of messages: the candidates then outnumber what is looked up one by
// one, and the search reads the join tables whole.
TEST(SearchDifferential, IndexAndScanAgreeWithThousandsOfCandidates) {
  test::Sandbox sandbox;
  ScratchBackup scratch;
  Differential tally;
  Rng rng(99);
  Written written = write_random(scratch.sms(), rng, 8000);
  {
    auto db = sqlite::open_own_db(scratch.sms(), false);
    ASSERT_TRUE(db && db->execute("UPDATE message SET text = 'Common ground ' || text WHERE text IS NOT NULL"));
  }
  auto backup = scratch.open();
  for (const char* common : {"common", "COMMON GROUND", "on gr", "ground "}) {
    for (int i = 0; i < 5; ++i)
      compare(backup, common, random_filters(rng, written.chats, kEpochMs, kEpochMs + written.dates * 1000),
              tally);
  }
  unsetenv("QUILLVAULT_FTS_MIN");
  EXPECT_EQ(tally.through_index, tally.queries);
}

// A message at a ROWID of the test's choice: the scan splits by ROWID, not by count.
void insert_message(SmsBuilder& db, std::int64_t rowid, const std::string& text, std::int64_t date) {
  db.run("INSERT INTO message (ROWID, guid, text, is_from_me, date) VALUES (" + std::to_string(rowid) +
         ", 'm" + std::to_string(rowid) + "', '" + text + "', 0, " + std::to_string(date) + ")");
}

// A scan reads the messages of a large ROWID span in a few ranges side by side (as many as there
// are cores, up to four) and puts their hits together; the index path reads its candidates in one
// pass. Each layout's messages all match; the marked ones carry the newest date, so they are the
// answer, in ROWID order. Every message is filed under two sibling chats (one conversation, shown
// under the lower one: both end on the same date) but the last, which is only recoverable; one
// more is filed nowhere.
TEST(SearchDifferential, RangesOfAScanAnswerAsOnePass) {
  struct Layout {
    const char* name;
    std::vector<std::int64_t> rowids;  // ascending
    std::int64_t mark_every = 1;       // every n-th message is marked
  };
  std::vector<std::int64_t> dense(20000);
  for (std::size_t i = 0; i < dense.size(); ++i) dense[i] = static_cast<std::int64_t>(i) + 1;
  const Layout layouts[] = {
      {"no message", {}},
      {"one", {42}},
      {"close together: one range", {5, 6, 9}},
      {"far apart: ranges in between hold none", {1, 2, 50000, 50001}},
      {"the whole signed range", {INT64_MIN, INT64_MIN + 1, -1, 0, INT64_MAX - 1, INT64_MAX}},
      {"more matches than a range keeps aside", dense, 100},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    test::Sandbox sandbox;
    ScratchBackup scratch;
    std::vector<std::int64_t> expected;
    std::int64_t lower = 0, higher = 0;
    std::optional<std::int64_t> unfiled;
    {
      SmsBuilder db(scratch.sms());
      auto person = db.handle("+15550001");
      lower = db.chat(45, {person});
      higher = db.chat(45, {person});
      for (std::size_t i = 0; i < layout.rowids.size(); ++i) {
        std::int64_t id = layout.rowids[i];
        bool marked = static_cast<std::int64_t>(i + 1) % layout.mark_every == 0;
        std::int64_t date = (marked ? 20 : 10) * kSecond;
        insert_message(db, id, "Hit " + std::to_string(i), date);
        if (i + 1 == layout.rowids.size()) {
          db.recoverable(lower, id);
        } else {
          db.file(higher, id, date);
          db.file(lower, id, date);
        }
        if (marked) expected.push_back(id);
      }
      if (!layout.rowids.empty() && layout.rowids.back() < INT64_MAX)
        unfiled = db.message({.text = "hit unfiled", .date = 30 * kSecond});
    }
    auto backup = scratch.open();
    setenv("QUILLVAULT_FTS_MIN", "9223372036854775807", 1);
    auto hits = search_messages_impl(backup, "hit", SearchFilters{});
    ASSERT_TRUE(hits) << hits.error();
    std::vector<std::int64_t> ids;
    for (const auto& hit : *hits) {
      ids.push_back(hit.message_id);
      EXPECT_EQ(hit.chat_id, lower) << hit.message_id;
    }
    EXPECT_EQ(ids, expected);
    if (unfiled) {
      EXPECT_EQ(std::count(ids.begin(), ids.end(), *unfiled), 0);
    }
    Differential tally;
    compare(backup, "hit", Json::object(), tally);
  }
  unsetenv("QUILLVAULT_FTS_MIN");
}

// Of two rows that fail in different ranges, the one with the lower ROWID gives the failure, as
// in one pass; a row filed nowhere fails nothing. The eight messages lie two to a range.
TEST(SearchDifferential, RangesOfAScanFailAsOnePass) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, const char*>> changes;  // ROWID, assignment
    const char* error;  // none: the search answers
  };
  const Case cases[] = {
      {"direction first", {{20000, "is_from_me = NULL"}, {140000, "date = NULL"}},
       "Invalid column type Null at index: 3, name: is_from_me"},
      {"date first", {{20000, "date = NULL"}, {140000, "is_from_me = NULL"}},
       "Invalid column type Null at index: 4, name: date"},
      {"in the last range", {{140000, "associated_message_type = 'like'"}},
       "Invalid column type Text at index: 6, name: associated_message_type"},
      {"filed nowhere", {{40000, "date = NULL"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Sandbox sandbox;
    ScratchBackup scratch;
    {
      SmsBuilder db(scratch.sms());
      auto chat = db.chat(45, {db.handle("+15550001")});
      for (std::int64_t id : {1, 20000, 40000, 60000, 80000, 100000, 120000, 140000}) {
        insert_message(db, id, "hit", id * kSecond);
        if (id != 40000) db.file(chat, id);
      }
      for (const auto& [id, assignment] : c.changes)
        db.run(std::string("UPDATE message SET ") + assignment + " WHERE ROWID = " + std::to_string(id));
    }
    auto backup = scratch.open();
    setenv("QUILLVAULT_FTS_MIN", "9223372036854775807", 1);
    auto hits = search_messages_impl(backup, "hit", SearchFilters{});
    if (c.error) {
      EXPECT_EQ(hits ? "no failure" : hits.error(), c.error);
    } else {
      EXPECT_TRUE(hits && hits->size() == 7) << (hits ? "" : hits.error());
    }
    Differential tally;
    compare(backup, "hit", Json::object(), tally);
  }
  unsetenv("QUILLVAULT_FTS_MIN");
}

// A row that cannot be read ends a search only when it could be part of the answer: filed under
// a chat that exists and matching the query. Both ways, so the index never changes an answer.
TEST(SearchDifferential, UnreadableRowFailsOnlyTheSearchesItCouldAnswer) {
  test::Sandbox sandbox;
  ScratchBackup scratch;
  {
    SmsBuilder db(scratch.sms());
    auto chat = db.chat(45, {db.handle("+15550001")});
    db.file(chat, db.message({.text = "the end", .date = std::nullopt}), 0);
    db.file(chat, db.message({.text = "the start", .date = 2 * kSecond}), 2 * kSecond);
    db.file(77, db.message({.text = "the zebra", .date = std::nullopt}), 0);  // chat 77 is gone
    db.message({.text = "a zebra", .date = std::nullopt});                    // filed nowhere
  }
  auto backup = scratch.open();
  struct Case {
    const char* query;
    const char* error;  // none: the search answers with `hits` hits
    std::size_t hits;
  };
  const Case cases[] = {
      {"the", "Invalid column type Null at index: 4, name: date", 0},
      {"end", "Invalid column type Null at index: 4, name: date", 0},
      {"start", nullptr, 1},
      {"zebra", nullptr, 0},
  };
  for (const char* threshold : {"9223372036854775807", "0"}) {
    setenv("QUILLVAULT_FTS_MIN", threshold, 1);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.query) + " with threshold " + threshold);
      auto hits = search_messages_impl(backup, c.query, SearchFilters{});
      if (c.error) {
        EXPECT_EQ(hits ? "no failure" : hits.error(), c.error);
      } else {
        ASSERT_TRUE(hits) << hits.error();
        EXPECT_EQ(hits->size(), c.hits);
      }
    }
  }
  unsetenv("QUILLVAULT_FTS_MIN");
}

struct Generated {
  const char* profile;
  const char* seed;
  const char* messages;
};

class SearchDifferentialGenerated : public testing::TestWithParam<Generated> {};

std::vector<std::string> texts_of(sqlite::Database& db) {
  std::vector<std::string> texts;
  auto stmt = db.prepare("SELECT text FROM message WHERE text IS NOT NULL");
  EXPECT_TRUE(stmt);
  while (stmt && *stmt->step() == sqlite::Step::Row) texts.push_back(*stmt->column_text(0));
  return texts;
}

std::vector<std::int64_t> chats_of(sqlite::Database& db) {
  std::vector<std::int64_t> chats;
  auto stmt = db.prepare("SELECT ROWID FROM chat");
  EXPECT_TRUE(stmt);
  while (stmt && *stmt->step() == sqlite::Step::Row) chats.push_back(*stmt->column_i64(0));
  return chats;
}

std::pair<std::int64_t, std::int64_t> date_span_ms(sqlite::Database& db, bool in_seconds) {
  auto stmt = db.prepare("SELECT MIN(date), MAX(date) FROM message WHERE date != 0");
  EXPECT_TRUE(stmt && stmt->step_to_row());
  return {*apple_date_to_ms(*stmt->column_i64(0), in_seconds),
          *apple_date_to_ms(*stmt->column_i64(1), in_seconds)};
}

// Thousands of messages that a common word matches, written in SQL: dates drawn from 97
// milliseconds (ties everywhere, and stored nanoseconds that differ within one millisecond),
// some undated, reactions among them, messages filed under two sibling chats, under a group as
// well, only as recoverable, or only under a chat that is gone. The answer is checked against a
// plain SQL statement of the search's rules, through the index (with and without an index on
// message.date to walk) and by the scan.
struct ManyHits {
  std::int64_t a, b;  // the two sibling chats of one person
};

// The texts and stored dates of write_many_hits, SQL expressions of the counter i: "nothing"
// holds no "e"; 97 seconds, so ties everywhere.
constexpr const char* kManyHitsTexts =
    "CASE WHEN i > 12000 THEN 'Zebra crossing ' || i WHEN i % 7 = 0 THEN 'nothing ' || i WHEN "
    "i % 7 = 1 THEN 'THE end ' || i ELSE 'the word ' || i END";
constexpr const char* kManyHitsDates = "((i * 7919) % 97 + 1) * 1000000000 + i % 3";

ManyHits write_many_hits(const fs::path& sms, bool date_index,
                         const std::string& texts = kManyHitsTexts,
                         const std::string& dates = kManyHitsDates) {
  SmsBuilder db(sms);
  auto one = db.handle("+15550001"), two = db.handle("+15550002"), three = db.handle("+15550003");
  ManyHits w{db.chat(45, {one}), db.chat(45, {one})};
  auto group = db.chat(43, {one, two}), other = db.chat(45, {two});
  (void)db.chat(45, {three});  // no messages: never a conversation of a hit
  const std::string date = "CASE WHEN i % 101 = 0 THEN 0 ELSE " + dates + " END";
  const std::string type = "CASE WHEN i % 13 = 0 THEN 2001 WHEN i % 17 = 0 THEN 1000 ELSE 0 END";
  db.run(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 21000) "
      "INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, "
      "associated_message_type) SELECT i, 'g' || i, " +
      texts + ", 1 + i % 4, i % 2, " + date + ", " + type + " FROM n");
  auto file_where = [&](std::int64_t chat, const std::string& condition) {
    db.run("INSERT INTO chat_message_join SELECT " + std::to_string(chat) +
           ", ROWID, date FROM message WHERE " + condition);
  };
  // The zebras: only every 50th is filed, so fewer than 200 are hits and the walk reads them all.
  file_where(w.a,
             "(ROWID <= 12000 AND ROWID % 5 IN (0, 1) AND ROWID % 19 <> 0) OR (ROWID > 12000 AND "
             "ROWID % 50 = 0)");
  file_where(w.b, "ROWID <= 12000 AND ROWID % 5 = 2 AND ROWID % 19 <> 0");
  file_where(group, "ROWID <= 12000 AND (ROWID % 5 = 3 OR ROWID % 11 = 0) AND ROWID % 19 <> 0");
  file_where(999, "ROWID % 19 = 0");  // a chat that no longer exists
  db.run("INSERT INTO chat_recoverable_message_join SELECT " + std::to_string(other) +
         ", ROWID FROM message WHERE ROWID <= 12000 AND ROWID % 5 = 4");
  if (date_index) db.run("CREATE INDEX message_idx_date ON message(date)");
  return w;
}

// The search's rules as one SQL statement: filed live under a chat that exists, else under
// recoverable filings as deleted; no reactions; the two siblings shown under the one with the
// newest last message (the lower id on a tie); once per message and conversation, in the order
// of the chats it is filed under; newest first by milliseconds, then ROWID; undated last.
std::string model_answer(const fs::path& sms, const ManyHits& w, const std::string& query,
                         bool include_deleted) {
  auto db = sqlite::open_backup_db(sms);
  EXPECT_TRUE(db) << db.error();
  auto stmt = db->prepare(R"(
    WITH live AS (SELECT cmj.message_id id, cmj.chat_id chat FROM chat_message_join cmj
                  JOIN chat c ON c.ROWID = cmj.chat_id),
    filing AS (SELECT id, chat, 0 deleted FROM live
               UNION SELECT r.message_id, r.chat_id, 1 FROM chat_recoverable_message_join r
               JOIN chat c ON c.ROWID = r.chat_id WHERE r.message_id NOT IN (SELECT id FROM live)),
    shown AS (SELECT s FROM (SELECT ?1 s UNION ALL SELECT ?2)
              ORDER BY (SELECT MAX(message_date) FROM chat_message_join WHERE chat_id = s) DESC, s
              LIMIT 1),
    hit AS (SELECT m.ROWID id, CASE WHEN f.chat IN (?1, ?2) THEN (SELECT s FROM shown) ELSE f.chat END
                   conversation, MIN(f.chat) first_chat, m.text, m.date, m.is_from_me, m.handle_id
            FROM filing f JOIN message m ON m.ROWID = f.id
            WHERE instr(lower(m.text), ?3) > 0 AND NOT (m.associated_message_type BETWEEN 2000 AND 2007
                  OR m.associated_message_type BETWEEN 3000 AND 3007) AND (?4 OR f.deleted = 0)
            GROUP BY m.ROWID, conversation)
    SELECT conversation, id, text, CASE WHEN date = 0 THEN NULL ELSE date / 1000000 + 978307200000 END,
           is_from_me, CASE WHEN is_from_me THEN NULL ELSE (SELECT id FROM handle WHERE ROWID = handle_id) END
    FROM hit ORDER BY date = 0, date / 1000000 DESC, id, first_chat LIMIT 200)");
  EXPECT_TRUE(stmt) << stmt.error();
  (void)stmt->bind_i64(1, w.a);
  (void)stmt->bind_i64(2, w.b);
  (void)stmt->bind_text(3, util::to_lower(query));
  (void)stmt->bind_i64(4, include_deleted ? 1 : 0);
  std::string out;
  for (;;) {
    auto step = stmt->step();
    EXPECT_TRUE(step) << step.error();
    if (!step || *step == sqlite::Step::Done) return out;
    auto date = stmt->column_i64_or_null(3);
    auto sender = stmt->column_text_or_null(5);
    Json hit{{"chat_id", *stmt->column_i64(0)},
             {"message_id", *stmt->column_i64(1)},
             {"text", *stmt->column_text(2)},
             {"date_ms", *date ? Json(**date) : Json(nullptr)},
             {"is_from_me", *stmt->column_i64(4) != 0},
             {"sender", *sender ? Json(**sender) : Json(nullptr)}};
    out += json::dump_compact(hit) + "\n";
  }
}

TEST(SearchDifferential, NewestHitsOfACommonWordMatchAPlainSqlModel) {
  test::Sandbox sandbox;
  ScratchBackup scratch;
  struct Way {
    const char* name;
    bool date_index;
    const char* threshold;  // of the index: "0" uses it, the largest value scans
  };
  const Way ways[] = {{"index, walking message.date", true, "0"},
                      {"index, no index on message.date", false, "0"},
                      {"scan", true, "9223372036854775807"}};
  struct Query {
    const char* text;
    bool include_deleted;
  };
  // "the": about 10,000 candidates, far more than 200 hits; "zebra": 9,000 candidates, 180 hits;
  // "the end" and "word 11": about 1,700 and 800, walked at this size; "word 111": 81, read whole.
  // One and two characters the index cannot narrow: "e", "w", "9" and "11" in thousands of
  // messages, "z" only in the zebras, so all of them are read.
  const Query queries[] = {
      {"the", true},      {"  THE ", false},  {"the end", true}, {"zebra", true}, {"word 11", true},
      {"word 11", false}, {"word 111", true}, {"e", true},       {" E ", false},  {"w", true},
      {"9", true},        {"11", false},      {"z", true},       {"Z", false}};
  int age = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    ManyHits w = write_many_hits(scratch.sms(), way.date_index);
    scratch.age(++age);
    setenv("QUILLVAULT_FTS_MIN", way.threshold, 1);
    auto backup = scratch.open();
    if (auto db = messages::sms_connection(backup)) search_index::prewarm(backup, *db);
    for (const auto& q : queries) {
      SCOPED_TRACE(q.text);
      std::string expected = model_answer(scratch.sms(), w, util::trim(q.text), q.include_deleted);
      EXPECT_NE(expected, "");
      auto filters = read_search_filters(Json{{"include_deleted", q.include_deleted}});
      ASSERT_TRUE(filters);
      EXPECT_EQ(answer_text(search_messages_impl(backup, q.text, *filters)), expected);
    }
  }
  unsetenv("QUILLVAULT_FTS_MIN");
}

// A row that cannot be read fails a search that reads it; a walk that would stop before that row
// is not taken, so the index gives the scan's failure, for a word the index narrows and for one
// or two characters alike ("the word 9998" is the row).
TEST(SearchDifferential, UnreadableOldRowFailsTheCommonWordThroughTheIndexToo) {
  test::Sandbox sandbox;
  ScratchBackup scratch;
  (void)write_many_hits(scratch.sms(), true);
  {
    auto db = sqlite::open_own_db(scratch.sms(), false);
    ASSERT_TRUE(db && db->execute("UPDATE message SET date = NULL WHERE ROWID = 9998"));
  }
  auto backup = scratch.open();
  for (const char* query : {"the", "e", "8", "99"}) {
    SCOPED_TRACE(query);
    setenv("QUILLVAULT_FTS_MIN", "9223372036854775807", 1);
    auto scanned = search_messages_impl(backup, query, SearchFilters{});
    setenv("QUILLVAULT_FTS_MIN", "0", 1);
    if (auto db = messages::sms_connection(backup)) search_index::prewarm(backup, *db);
    auto indexed = search_messages_impl(backup, query, SearchFilters{});
    ASSERT_FALSE(scanned);
    EXPECT_EQ(answer_text(indexed), answer_text(scanned));
  }
  unsetenv("QUILLVAULT_FTS_MIN");
}

// One and two characters, which the index cannot narrow, walked newest first beside a ready
// index whose rows read cleanly: letters that change under full Unicode lower-casing (É, ẞ, Σ
// and final ς, İ, the title-case ǅ, the Kelvin and Ohm signs), CJK, emoji, digits; queries
// that most messages match, that some do (ω in one in 12 of the first 12,000), that fewer than
// 200 do (ñ only in the zebras, of which every 50th is filed) or none. With and without an
// index on message.date, and with dates that tie or that all differ (in an order other than
// ROWID's), so that the 200th hit is the one that counts. The messages are those of
// write_many_hits: undated ones, reactions, sibling chats, groups, recoverable and gone chats
// are among them.
TEST(SearchDifferential, ShortQueriesThroughTheIndexAnswerAsTheScan) {
  const std::string texts =
      "CASE WHEN i > 12000 THEN 'Zebra \u1e9e \u00f1 ' || i "
      "WHEN i % 12 = 5 THEN 'Resistance ' || i || ' \u2126' WHEN i % 9 = 0 THEN 'Caf\u00e9 ' || i "
      "WHEN i % 9 = 1 THEN 'CAF\u00c9 \u039f\u0394\u039f\u03a3' "
      "WHEN i % 9 = 2 THEN 'Stra\u00dfe \u03c3\u03bf\u03c6\u03cc\u03c2 ' || i "
      "WHEN i % 9 = 3 THEN '\u0130stanbul \u65e5\u672c ' || i "
      "WHEN i % 9 = 4 THEN '\U0001F600 \u01c5 ' || i WHEN i % 9 = 5 THEN 'KELVIN \u212a ' || i "
      "ELSE 'plain ' || i END";
  const std::vector<std::string> queries = {"\u00e9",     "\u00c9", " \u00a0\u00e9\u00a0",
                                            "\u00e9 ",    "\u00df", "\u1e9e",
                                            "ss",         "\u03c3", "\u03a3",
                                            "\u03c2",     "\u0130", "i\u0307",
                                            "i",          "\u65e5", "\u65e5\u672c",
                                            "\U0001F600", "\u01c5", "\u01c6",
                                            "\u212a",     "k",      "\u00f1",
                                            "\u00d1",     "\u2126", "\u03c9",
                                            "1",          "99",     "w2"};
  struct Layout {
    const char* name;
    bool date_index;
    const char* dates;
  };
  const Layout layouts[] = {{"walking message.date", true, kManyHitsDates},
                            {"no index on message.date", false, kManyHitsDates},
                            {"every date its own", true, "((i * 7919) % 21013 + 1) * 1000000"}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    test::Sandbox sandbox;
    ScratchBackup scratch;
    (void)write_many_hits(scratch.sms(), layout.date_index, texts, layout.dates);
    auto backup = scratch.open();
    setenv("QUILLVAULT_FTS_MIN", "0", 1);
    {
      auto db = messages::sms_connection(backup);
      ASSERT_TRUE(db);
      search_index::prewarm(backup, *db);
      ASSERT_TRUE(search_index::ready_index_vouches_clean_rows(backup, *db));
    }
    Differential tally;
    for (const auto& query : queries) {
      for (const Json& filters : {Json::object(), Json{{"include_deleted", false}}})
        compare(backup, query, filters, tally);
    }
  }
  unsetenv("QUILLVAULT_FTS_MIN");
}

TEST_P(SearchDifferentialGenerated, IndexAndScanAgree) {
  test::Sandbox sandbox;
  test::TempDir tmp;
  test::run_fixture({"--scenario", "modern", "--profile", GetParam().profile, "--seed",
                     GetParam().seed, "--messages", GetParam().messages, "--out",
                     (tmp / "backup").string()});
  auto opened = backup::OpenBackup::open_with_keys(tmp / "backup", nullptr);
  ASSERT_TRUE(opened) << opened.error();
  auto db = messages::sms_connection(*opened);
  ASSERT_TRUE(db) << db.error();
  auto texts = texts_of(*db);
  auto chats = chats_of(*db);
  auto [lo_ms, hi_ms] = date_span_ms(*db, dates_in_seconds(*opened));
  Rng rng(std::stoull(GetParam().seed));
  Differential tally;
  for (int i = 0; i < 35; ++i)
    compare(*opened, random_query(rng, texts), random_filters(rng, chats, lo_ms, hi_ms), tally);
  unsetenv("QUILLVAULT_FTS_MIN");
  EXPECT_GE(tally.through_index, tally.queries / 3);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SearchDifferentialGenerated,
                         testing::Values(Generated{"ios17", "41", "600"},
                                         Generated{"ios10", "42", "300"},
                                         Generated{"ios6", "43", "200"}),
                         [](const auto& info) { return std::string(info.param.profile); });

}  // namespace
}  // namespace qv::messages
