/*
 * Checks the two text forms of an archive, its id (a udid, or udid@timestamp) and the JSON record
 * that describes it. The id cases run through parse_backup_id from one table, which holds either
 * the expected parts or the exact error text. The record is written compactly and indented and
 * then read back, while handwritten JSON shows what the reader requires, defaults or refuses. The
 * tests use no files and share no state, so they don't depend on each other's order.
 */
#include "backup/archive.h"

#include <gtest/gtest.h>

namespace qv::backup::archive {
namespace {

TEST(BackupId, ParsesLiveAndSnapshotIdsAndRefusesTheRest) {
  struct Case {
    const char* id;
    const char* udid;        // nullptr: must fail
    const char* timestamp;   // nullptr: live backup
    // Compared only where udid is nullptr. An input with an @ is reported as an archive id, one
    // without as a device id: "a/b" gives the second wording, "abc@x@y" the first.
    const char* error;
  };
  // "latest" passes, so the part after the @ needn't be a date. "archives" is refused in either
  // letter case.
  const Case cases[] = {
      {"abc", "abc", nullptr, ""},
      {"abc@2025-03-14_153012", "abc", "2025-03-14_153012", ""},
      {"abc@latest", "abc", "latest", ""},
      {"00008110-001A2B3C4D5E_x", "00008110-001A2B3C4D5E_x", nullptr, ""},
      {"@2025-03-14_153012", nullptr, nullptr, "Invalid archive id: \"@2025-03-14_153012\""},
      {"abc@", nullptr, nullptr, "Invalid archive id: \"abc@\""},
      {"abc@x@y", nullptr, nullptr, "Invalid archive id: \"abc@x@y\""},
      {"", nullptr, nullptr, "Invalid device id: \"\""},
      {"a/b", nullptr, nullptr, "Invalid device id: \"a/b\""},
      {"..", nullptr, nullptr, "Invalid device id: \"..\""},
      {"caf\xC3\xA9", nullptr, nullptr, "Invalid device id: \"caf\xC3\xA9\""},
      {"a\"b\\c\nd\te", nullptr, nullptr, "Invalid device id: \"a\\\"b\\\\c\\nd\\te\""},
      {"x\x01y", nullptr, nullptr, "Invalid device id: \"x\\u{1}y\""},
      // C1 controls (U+0080..U+009F) are escaped like C0 ones; U+00A0 is not a control.
      {"x\xC2\x80y\xC2\x9F\xC2\xA0", nullptr, nullptr,
       "Invalid device id: \"x\\u{80}y\\u{9f}\xC2\xA0\""},
      {"a@\xC2\x85", nullptr, nullptr, "Invalid archive id: \"a@\\u{85}\""},
      {"ARCHIVES", nullptr, nullptr, "Invalid device id: \"ARCHIVES\""},
      {"archives@2025", nullptr, nullptr, "Invalid archive id: \"archives@2025\""},
  };
  for (const auto& c : cases) {
    auto r = parse_backup_id(c.id);
    if (!c.udid) {
      ASSERT_FALSE(r.ok()) << c.id;
      EXPECT_EQ(r.error(), c.error);
      // A failed result has no parts to compare, so the row ends here.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.error();
    EXPECT_EQ(r->udid, c.udid);
    // Presence is compared in both directions, so a live id that came back with a timestamp fails
    // too.
    EXPECT_EQ(r->timestamp.has_value(), c.timestamp != nullptr);
    if (c.timestamp) {
      EXPECT_EQ(*r->timestamp, c.timestamp);
    }
  }
}

TEST(ArchiveInfoRecord, WritesAllTwelveKeysInBothForms) {
  // conversation_count, encrypted, location and connected stay unset, so the expected text also
  // fixes their defaults.
  ArchiveInfo a;
  a.id = "u@2025-03-14_153012";
  a.udid = "u";
  a.timestamp = "2025-03-14_153012";
  // As Unix milliseconds this is 14:30:12.345 UTC, an hour before the 15:30:12 in the timestamp;
  // the writer emits both as given and doesn't derive one from the other.
  a.created_ms = 1741962612345;
  a.message_count = 10;
  a.visible_message_count = 7;
  a.file_count = 3;
  a.total_bytes = 4096;
  // Comparing the whole text fixes the key order too, and shows that an absent count is written as
  // null instead of being left out.
  EXPECT_EQ(write_compact(a),
            R"({"id":"u@2025-03-14_153012","udid":"u","timestamp":"2025-03-14_153012",)"
            R"("created_ms":1741962612345,"message_count":10,"conversation_count":null,)"
            R"("visible_message_count":7,"file_count":3,"total_bytes":4096,"encrypted":false,)"
            R"("location":"","connected":false})");
  std::string indented = write_indented(a);
  // The first 36 characters run from the opening brace to the quote that starts the second key,
  // which is enough to fix the two-space indent and the space after the colon.
  EXPECT_EQ(indented.substr(0, 36), "{\n  \"id\": \"u@2025-03-14_153012\",\n  \"");
  EXPECT_EQ(indented.back(), '}');
  auto back = parse_archive_info(indented);
  ASSERT_TRUE(back.ok()) << back.error();
  // Equal compact texts mean that all twelve fields survived the indented form.
  EXPECT_EQ(write_compact(*back), write_compact(a));
}

TEST(ArchiveInfoRecord, ReadingRules) {
  // Kept without braces so that each case can append further keys before closing the object.
  const std::string base =
      R"("id":"u@t","udid":"u","timestamp":"t","created_ms":1,"message_count":2,"file_count":3,"total_bytes":4)";
  auto minimal = parse_archive_info("{" + base + "}");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  EXPECT_FALSE(minimal->conversation_count);
  EXPECT_FALSE(minimal->visible_message_count);
  EXPECT_FALSE(minimal->encrypted);
  EXPECT_EQ(minimal->location, "");
  EXPECT_TRUE(parse_archive_info("{" + base + R"(,"other":[1]})").ok());

  // In order: file_count missing, a negative count, a repeated key, a fractional created_ms, and a
  // top level that isn't an object.
  const char* unreadable[] = {
      R"({"id":"u@t","udid":"u","timestamp":"t","created_ms":1,"message_count":2,"total_bytes":4})",
      R"({"id":"u@t","udid":"u","timestamp":"t","created_ms":1,"message_count":2,"file_count":-3,"total_bytes":4})",
      R"({"id":"u@t","id":"v","udid":"u","timestamp":"t","created_ms":1,"message_count":2,"file_count":3,"total_bytes":4})",
      R"({"id":"u@t","udid":"u","timestamp":"t","created_ms":1.5,"message_count":2,"file_count":3,"total_bytes":4})",
      "[]",
  };
  for (const char* text : unreadable) EXPECT_FALSE(parse_archive_info(text).ok()) << text;
  // Only the two counts may be null.
  for (const char* key : {"encrypted", "location", "connected"})
    EXPECT_FALSE(parse_archive_info("{" + base + ",\"" + key + "\":null}").ok()) << key;
  EXPECT_TRUE(parse_archive_info("{" + base + R"(,"conversation_count":null,"visible_message_count":null})").ok());
  // Row 0 must stay the one without file_count, as its error text is checked here by index.
  EXPECT_EQ(parse_archive_info(unreadable[0]).error(), "missing field `file_count`");
}

}  // namespace
}  // namespace qv::backup::archive
