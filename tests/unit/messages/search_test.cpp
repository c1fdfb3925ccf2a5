// Message search on Messages databases written by the test: which messages are hits, under which
// conversation, in which order, with which filters, and how the `filters` record is read.
#include "messages/search/search.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "messages/chats.h"
#include "messages/message_list.h"
#include "support/test_support.h"
#include "unit/messages/sms_builder.h"

namespace qv::messages {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_sms::Message;
using test_sms::ScratchBackup;
using test_sms::SmsBuilder;

constexpr std::int64_t kSecond = 1000000000;  // stored dates are nanoseconds since 2001
// The start of 2001 in UTC, in milliseconds since 1970: the distance between the stored dates and
// those the search returns.
constexpr std::int64_t kEpochMs = 978307200000;

// Turns nanoseconds into milliseconds and moves the origin: 10 * kSecond is 10000 ms, which gives
// 978307210000.
std::int64_t ms_of(std::int64_t stored) { return kEpochMs + stored / 1000000; }

// The conversations and messages every behaviour test searches.
struct World {
  // The first two are chats with the same person and count as one conversation, which goes by the
  // id of anna_imessage.
  std::int64_t anna_sms, anna_imessage, group, bob;
  std::int64_t first, second, twice, reaction, deleted_only, undated, photo, heic, not_photo,
      link, in_body, empty_text, orphan, mine, no_handle;
};

// Dates rise by ten seconds from row to row, so the newest-first order expected by the tests is
// the order below read backwards. The undated message is the exception and comes last.
World write_world(const fs::path& sms) {
  SmsBuilder db(sms);
  World w{};
  auto anna = db.handle("+15550001"), bob_handle = db.handle("bob@example.com");
  w.anna_sms = db.chat(45, {anna});
  w.anna_imessage = db.chat(45, {anna});
  w.group = db.chat(43, {anna, bob_handle});
  w.bob = db.chat(45, {bob_handle});
  // Gives the message and its filings the same date, so the newest message of a chat is the same
  // whichever of the two is read.
  auto add = [&](Message m, std::vector<std::int64_t> chats, std::int64_t date) {
    m.date = date;
    auto id = db.message(m);
    for (auto c : chats) db.file(c, id, date);
    return id;
  };
  w.first = add({.text = "Hello World", .handle = anna}, {w.anna_sms}, 10 * kSecond);
  w.second = add({.text = "hello again", .handle = anna}, {w.anna_imessage}, 20 * kSecond);
  w.twice = add({.text = "HELLO filed twice", .handle = anna}, {w.anna_sms, w.anna_imessage},
                30 * kSecond);
  // A third place for the same message, next to its two chats, to show that it still gives one
  // hit.
  db.recoverable(w.bob, w.twice);
  // A reaction contains the searched word but is no hit. Its date still counts: without it both of
  // Anna's chats would end on the message filed in both, at 30 seconds.
  w.reaction = add({.text = "Liked \u201chello\u201d", .handle = anna, .type = 2001},
                   {w.anna_imessage}, 40 * kSecond);
  // Filed in no chat; the recoverable entry alone ties it to Bob's conversation.
  w.deleted_only = add({.text = "hello deleted", .handle = bob_handle}, {}, 50 * kSecond);
  db.recoverable(w.bob, w.deleted_only);
  // A stored date of 0 stands for no date, which comes back as an empty date_ms.
  w.undated = add({.text = "hello undated", .handle = bob_handle}, {w.bob}, 0);
  w.photo = add({.text = "pic hello", .handle = anna}, {w.group}, 60 * kSecond);
  db.attachment(w.photo, "~/Library/SMS/Attachments/a.jpeg", "image/jpeg");
  w.heic = add({.text = std::nullopt, .handle = anna}, {w.group}, 70 * kSecond);
  // Has no type, so only the extension can make it a photo, and its upper case must not matter.
  db.attachment(w.heic, "~/Library/SMS/Attachments/IMG_1.HEIC", std::nullopt);
  w.not_photo = add({.text = "file hello", .handle = anna}, {w.group}, 80 * kSecond);
  db.attachment(w.not_photo, "noextension", "Image/png");
  w.link = add({.text = "see WWW.Example.com hello", .handle = bob_handle}, {w.bob}, 90 * kSecond);
  // The text is NULL, so the words are taken from the body.
  w.in_body = add({.text = std::nullopt, .body = test_sms::typedstream_body("Hello from the body"),
                   .handle = anna},
                  {w.group}, 100 * kSecond);
  // An empty text is still a text, so the body behind it is not searched. "hidden" therefore finds
  // nothing.
  w.empty_text = add({.text = "", .body = test_sms::typedstream_body("hello hidden"),
                      .handle = anna},
                     {w.group}, 110 * kSecond);
  w.orphan = add({.text = "hello orphan"}, {}, 120 * kSecond);
  w.mine = add({.text = "hello from me", .from_me = true, .handle = bob_handle}, {w.bob},
               130 * kSecond);
  // Points to a handle that has no row, which must give a hit without a sender and not drop the
  // message.
  w.no_handle = add({.text = "hello stranger", .handle = 99}, {w.bob}, 140 * kSecond);
  return w;
}

struct SearchTest : ::testing::Test {
  test::Sandbox sandbox;
  ScratchBackup scratch;
  // Initialised after `scratch`, whose path it writes to, so the database is complete before a
  // test body runs.
  World w = write_world(scratch.sms());

  // Passes the filters through read_search_filters, so each search also covers the reading of the
  // record. The backup is opened anew each time.
  Result<std::vector<SearchHit>> search(std::string_view query, const Json& filters = Json::object()) {
    auto f = read_search_filters(filters);
    EXPECT_TRUE(f) << f.error();
    return search_messages_impl(scratch.open(), query, *f);
  }
  // Keeps the order of the hits, so comparing with a list checks the sorting as well. A failed
  // search is reported and gives an empty list.
  std::vector<std::int64_t> ids(std::string_view query, const Json& filters = Json::object()) {
    auto hits = search(query, filters);
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::int64_t> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.message_id);
    return out;
  }
};

using Ids = std::vector<std::int64_t>;

TEST_F(SearchTest, FindsTextInAnyCaseNewestFirstEachMessageOnce) {
  // Not the reaction, not the message outside every chat, not the body behind an empty text;
  // the message filed under two chats and kept as recoverable in a third: once.
  Ids expected{w.no_handle, w.mine, w.in_body, w.link, w.not_photo, w.photo, w.deleted_only,
               w.twice, w.second, w.first, w.undated};
  EXPECT_EQ(ids("hello"), expected);
  // Spaces around the query are trimmed, the wide U+3000 included, and case is ignored.
  EXPECT_EQ(ids("  HeLLo \u3000"), expected);
  EXPECT_EQ(ids("filed twice"), Ids{w.twice});
  EXPECT_EQ(ids("hidden"), Ids{});
  EXPECT_EQ(ids("orphan"), Ids{});
}

TEST_F(SearchTest, HitsCarryStoredTextDateDirectionAndSender) {
  // Two messages contain the word, the test's own at 130 seconds and the one read from a body at
  // 100, which fixes their positions below.
  auto hits = search("from");
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  Json mine = to_json((*hits)[0]), body = to_json((*hits)[1]);
  // Compares the whole text, so key order and explicit nulls count. The sender is null although
  // the message has a handle: on a sent message the handle is not its sender.
  EXPECT_EQ(json::dump_compact(mine),
            "{\"chat_id\":" + std::to_string(w.bob) + ",\"message_id\":" + std::to_string(w.mine) +
                ",\"text\":\"hello from me\",\"date_ms\":" + std::to_string(ms_of(130 * kSecond)) +
                ",\"is_from_me\":true,\"sender\":null}");
  EXPECT_EQ(body["text"], "Hello from the body");
  EXPECT_EQ(body["sender"], "+15550001");
  EXPECT_EQ(body["is_from_me"], false);
  auto stranger = search("stranger");
  ASSERT_TRUE(stranger && stranger->size() == 1);
  EXPECT_EQ((*stranger)[0].sender, std::nullopt);  // no handle row
  auto undated = search("undated");
  ASSERT_TRUE(undated && undated->size() == 1);
  EXPECT_EQ((*undated)[0].date_ms, std::nullopt);
}

TEST_F(SearchTest, SiblingChatsShowAsTheConversationWithTheNewestMessage) {
  auto hits = search("hello", {{"chat_id", w.anna_imessage}});
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids("hello", {{"chat_id", w.anna_imessage}}), (Ids{w.twice, w.second, w.first}));
  for (const auto& h : *hits) EXPECT_EQ(h.chat_id, w.anna_imessage);
  // Hits carry the id that stands for the conversation, so filtering by the sibling's own id finds
  // nothing, even for messages filed there.
  EXPECT_EQ(ids("hello", {{"chat_id", w.anna_sms}}), Ids{});
  // An empty list is a filter that lets no conversation through, unlike a list that is absent.
  EXPECT_EQ(ids("hello", {{"chat_ids", Json::array()}}), Ids{});
  // Only Bob's messages remain, because the id of Anna's other chat matches no conversation.
  EXPECT_EQ(ids("hello", {{"chat_ids", {w.bob, w.anna_sms}}}),
            (Ids{w.no_handle, w.mine, w.link, w.deleted_only, w.undated}));
  // With both keys given a hit must pass both, so Bob's conversation, named only in the list, is
  // left out.
  EXPECT_EQ(ids("hello", {{"chat_id", w.group}, {"chat_ids", {w.group, w.bob}}}),
            (Ids{w.in_body, w.not_photo, w.photo}));
}

TEST_F(SearchTest, FiltersByDeletedDatesAndContent) {
  struct Case {
    const char* name;
    const char* query;
    Json filters;
    Ids expected;
  };
  // A blank query matches all texts once a filter is set. The bounds of 20 and 60 seconds keep the
  // messages at exactly those dates. An undated message fails even the widest bounds, as it has no
  // date to compare. "Photos" is not "photos" and so narrows nothing, yet it still counts as a
  // filter.
  const Case cases[] = {
      {"deleted left out", "hello", {{"include_deleted", false}},
       {w.no_handle, w.mine, w.in_body, w.link, w.not_photo, w.photo, w.twice, w.second, w.first,
        w.undated}},
      {"bounds are inclusive", "hello",
       {{"from_ms", ms_of(20 * kSecond)}, {"to_ms", ms_of(60 * kSecond)}},
       {w.photo, w.deleted_only, w.twice, w.second}},
      {"an undated message fails a lower bound", "undated", {{"from_ms", INT64_MIN}}, {}},
      {"and an upper bound", "undated", {{"to_ms", INT64_MAX}}, {}},
      {"photos by type or by extension", "", {{"content", "photos"}}, {w.heic, w.photo}},
      {"videos", "", {{"content", "videos"}}, {}},
      {"attachments", "", {{"content", "attachments"}}, {w.not_photo, w.heic, w.photo}},
      {"links", "", {{"content", "links"}}, {w.link}},
      {"links and the query", "pic", {{"content", "links"}}, {}},
      {"another content value is a filter of every message", "", {{"content", "Photos"}},
       {w.no_handle, w.mine, w.empty_text, w.in_body, w.link, w.not_photo, w.heic, w.photo,
        w.deleted_only, w.twice, w.second, w.first, w.undated}},
      {"an empty content value is none", "", {{"content", ""}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query, c.filters), c.expected) << c.name;
  auto photos = search("", {{"content", "photos"}});
  ASSERT_TRUE(photos);
  // The newest photo has no text, which reaches the caller as an empty string.
  EXPECT_EQ((*photos)[0].text, "");
}

TEST_F(SearchTest, BlankQueryWithoutFiltersAnswersWithoutTheDatabase) {
  // With the file gone, a successful empty answer can only come from a search that did not need
  // it.
  fs::remove(scratch.sms());
  EXPECT_EQ(ids(" \t "), Ids{});
  // Leaving out deleted messages only narrows other results, so on its own it does not turn a
  // blank query into a search.
  EXPECT_EQ(ids("", {{"include_deleted", false}}), Ids{});
  auto opened = search("", {{"chat_ids", Json::array()}});
  ASSERT_FALSE(opened);  // an empty list is a filter: the database is opened
}

TEST(SearchCap, KeepsTheNewest200) {
  test::Sandbox sandbox;
  ScratchBackup scratch;
  {
    SmsBuilder db(scratch.sms());
    auto chat = db.chat(45, {db.handle("+15550001")});
    // Ids and dates rise together, so of 250 equal texts the newest 200 are 250 down to 51; a
    // limit applied before sorting could keep others.
    for (int i = 1; i <= 250; ++i) db.file(chat, db.message({.text = "same", .date = i * kSecond}));
  }
  auto hits = search_messages_impl(scratch.open(), "same", SearchFilters{});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 200u);
  EXPECT_EQ(hits->front().message_id, 250);
  EXPECT_EQ(hits->back().message_id, 51);
}

TEST(SearchFiltersRecord, ReadsItsOwnKeys) {
  // The unknown key "other" is ignored, even with a value of a type that no filter takes.
  auto all = read_search_filters(json::parse_strict(
                                     "{\"chat_id\":7,\"chat_ids\":[1,2],\"from_ms\":-5,\"to_ms\":9,"
                                     "\"content\":\"links\",\"include_deleted\":false,\"other\":[]}")
                                     .value());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->chat_id, 7);
  EXPECT_EQ(all->chat_ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(all->from_ms, -5);
  EXPECT_EQ(all->to_ms, 9);
  EXPECT_EQ(all->content, "links");
  EXPECT_FALSE(all->include_deleted);

  // For these five keys null means the same as leaving them out. include_deleted is absent here
  // and falls back to true.
  auto nulls = read_search_filters(json::parse_strict(
      "{\"chat_id\":null,\"chat_ids\":null,\"from_ms\":null,\"to_ms\":null,\"content\":null}").value());
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->chat_id || nulls->chat_ids || nulls->from_ms || nulls->to_ms || nulls->content);
  EXPECT_TRUE(nulls->include_deleted);

  struct Bad {
    const char* json;
    const char* error;
  };
  // include_deleted has a default for absence but does not take null, unlike the keys above. In a
  // list the error names the first element of the wrong type, and a fraction is refused, not
  // rounded.
  const Bad bad[] = {
      {"{\"include_deleted\":null}", "invalid type: null, expected a boolean"},
      {"{\"chat_id\":\"7\"}", "invalid type: string \"7\", expected i64"},
      {"{\"chat_ids\":[1,\"2\"]}", "invalid type: string \"2\", expected i64"},
      {"{\"chat_ids\":3}", "invalid type: integer `3`, expected a sequence"},
      {"{\"from_ms\":1.5}", "invalid type: floating point `1.5`, expected i64"},
      {"{\"content\":1}", "invalid type: integer `1`, expected a string"},
      {"[]", "invalid type: sequence, expected struct SearchFilters"},
  };
  for (const auto& b : bad) {
    auto r = read_search_filters(json::parse_strict(b.json).value());
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error(), b.error) << b.json;
  }
}

// A message filed under chats of two conversations is a hit in each, so either conversation's
// filter finds it, as either conversation's message list lists it; filings whose chat is gone
// count for nothing (and a row filed only there is never read); the conversation ids are those of
// the chat list, whose rule gives equal last-message dates to the lower chat id.
TEST(SearchFilings, EveryConversationOfAMessageHasItsHitUnderTheChatListsId) {
  test::Sandbox sandbox;
  ScratchBackup scratch;
  std::int64_t anna_old, anna_a, anna_b, bob, shared, gone_only, gone_and_bob, deleted_in_bob;
  // No chat has this id, so filings under it lead nowhere.
  const std::int64_t gone = 77;
  {
    SmsBuilder db(scratch.sms());
    auto anna = db.handle("+15550001"), bob_handle = db.handle("+15550002");
    // The order of creation matters: anna_b is made before anna_a and so has the lower id, which
    // settles the tie between them.
    anna_old = db.chat(45, {anna});
    anna_b = db.chat(45, {anna});
    anna_a = db.chat(45, {anna});  // ends on the same date as anna_b; the lower id represents them
    bob = db.chat(45, {bob_handle});
    auto add = [&](Message m, std::vector<std::int64_t> chats) {
      auto id = db.message(m);
      // A message without a date is filed under date 0, since the filing still needs a value.
      for (auto c : chats) db.file(c, id, m.date.value_or(0));
      return id;
    };
    add({.text = "old", .date = 1 * kSecond}, {anna_old});
    // Filed under anna_a but not under anna_b, so a hit that carries anna_b shows that the id was
    // translated to the conversation's.
    shared = add({.text = "shared note", .date = 5 * kSecond, .handle = anna}, {anna_a, bob});
    add({.text = "x", .date = 9 * kSecond}, {anna_a});
    add({.text = "y", .date = 9 * kSecond}, {anna_b});
    gone_only = add({.text = "shared but gone", .date = std::nullopt}, {gone});
    // One filing is lost and the other holds, so the message is still found, under Bob alone.
    gone_and_bob = add({.text = "shared, half gone", .date = 6 * kSecond}, {gone, bob});
    deleted_in_bob = add({.text = "shared deleted", .date = 7 * kSecond}, {gone});
    // The recoverable entry ties the message to Bob although its only filing points to a missing
    // chat.
    db.recoverable(bob, deleted_in_bob);
  }
  auto backup = scratch.open();
  auto chats = list_chats_from(backup);
  ASSERT_TRUE(chats) << chats.error();
  std::vector<std::int64_t> listed;
  for (const auto& chat : *chats) listed.push_back(chat.id);
  // Anna's three chats appear as one entry. It ends at 9 seconds, later than anything of Bob's, so
  // it comes first.
  EXPECT_EQ(listed, (std::vector<std::int64_t>{anna_b, bob}));

  auto search = [&](const Json& filters) {
    auto f = read_search_filters(filters);
    EXPECT_TRUE(f) << f.error();
    auto hits = search_messages_impl(backup, "shared", *f);
    EXPECT_TRUE(hits) << hits.error();
    // Pairs, because one message may be a hit in two conversations and the ids alone would not
    // tell these apart.
    std::vector<std::pair<std::int64_t, std::int64_t>> out;  // (message, conversation)
    if (hits)
      for (const auto& h : *hits) out.emplace_back(h.message_id, h.chat_id);
    return out;
  };
  using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Newest first by message: 7, 6, then 5 seconds, where the shared note appears once for each of
  // its conversations.
  EXPECT_EQ(search(Json::object()), (Pairs{{deleted_in_bob, bob}, {gone_and_bob, bob},
                                           {shared, anna_b}, {shared, bob}}));
  EXPECT_EQ(search({{"chat_id", bob}}), (Pairs{{deleted_in_bob, bob}, {gone_and_bob, bob}, {shared, bob}}));
  EXPECT_EQ(search({{"chat_id", anna_b}}), (Pairs{{shared, anna_b}}));
  // Only the message kept as recoverable goes; the one with half its filings gone still has a real
  // chat.
  EXPECT_EQ(search({{"chat_ids", {anna_b, bob}}, {"include_deleted", false}}),
            (Pairs{{gone_and_bob, bob}, {shared, anna_b}, {shared, bob}}));
  // Neither id stands for a conversation: anna_a is hidden behind anna_b, and the other has no
  // chat at all.
  EXPECT_EQ(search({{"chat_id", anna_a}}), Pairs{});
  EXPECT_EQ(search({{"chat_id", gone}}), Pairs{});

  // Checks that search and message list agree: each conversation that gave a hit for the shared
  // note also lists it, exactly once.
  for (std::int64_t conversation : {anna_b, bob}) {
    auto list = list_messages_from(backup, conversation);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(std::count_if(list->begin(), list->end(), [&](const auto& m) { return m.id == shared; }), 1);
  }
  (void)gone_only;
}

}  // namespace
}  // namespace qv::messages
