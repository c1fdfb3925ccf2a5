/*
 * Covers the index, a JSON file that maps each location's path to the archives and devices found
 * there. Parsing and serialising are first checked on text alone: which fields may be absent or
 * null, and a round trip that must reproduce the text exactly. The last test goes through the file
 * on disk, where load gives an empty index for unreadable content and update lets a callback
 * change the stored index before saving it. Its Sandbox must exist first, because it supplies the
 * folder that the file is written to.
 */
#include "backup/index.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::backup::index {
namespace {

TEST(ArchiveIndex, ReadingRules) {
  auto ok = parse_index(R"({"locations":{"/a":{"devices":[{"udid":"u","encrypted":true}]},"/b":{}},"x":1})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  const KnownBackup& d = ok->locations.at("/a").devices.at(0);
  EXPECT_FALSE(d.connected);
  EXPECT_FALSE(d.device_name);
  EXPECT_TRUE(d.encrypted);
  EXPECT_TRUE(ok->locations.at("/b").archives.empty());
  EXPECT_TRUE(parse_index("{}")->locations.empty());

  const char* invalid[] = {
      R"({"locations":{"/a":{"devices":[{"encrypted":true}]}}})",
      // `connected` may be absent but, a boolean like ArchiveInfo's, never null.
      R"({"locations":{"/a":{"devices":[{"udid":"u","encrypted":true,"connected":null}]}}})",
      R"({"locations":{"/a":{"devices":[{"udid":"u","encrypted":true,"connected":1}]}}})",
      R"({"locations":{"/a":{"devices":[{"udid":"u","encrypted":null}]}}})",
      R"({"locations":{"/a":{"archives":[{"id":"u@t"}]}}})",
      R"({"locations":{"/a":{},"/a":{}}})",
      R"({"locations":[]})",
      "not json",
  };
  for (const char* text : invalid) EXPECT_FALSE(parse_index(text).ok()) << text;
}

TEST(ArchiveIndex, EntriesAreWrittenWithBothListsAndSurviveARoundTrip) {
  Index index;
  // entry adds a location that isn't there yet, so the call alone puts "/new" in the output with
  // two empty lists.
  index.entry("/new");
  KnownBackup b{"dev", "Phone", std::nullopt, "17.4", 1700000000000, true, true};
  index.entry("/a").devices.push_back(b);
  std::string text = serialize_index(index);
  EXPECT_NE(text.find("\"/new\": {\n      \"archives\": [],\n      \"devices\": []\n    }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"product_type\": null"), std::string::npos);
  auto back = parse_index(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(serialize_index(*back), text);
}

TEST(ArchiveIndex, UnreadableFileLoadsEmptyAndUpdatesKeepTheOtherHalf) {
  test::Sandbox sandbox;
  std::filesystem::create_directories(sandbox.app_config());
  test::write_file(sandbox.app_config() / "archive-index.json", "garbage");
  EXPECT_TRUE(load().locations.empty());
  // The stored text is still garbage, so this update starts from an empty index and replaces the
  // file.
  ASSERT_TRUE(update([](Index& i) { KnownBackup d;
    d.udid = "d";
    i.entry("/a").devices.push_back(d);
  }).ok());
  archive::ArchiveInfo a;
  a.id = "d@t";
  // Assigns only the archives; the device counted below must therefore have been read back from
  // the file.
  ASSERT_TRUE(update([&](Index& i) { i.entry("/a").archives = {a}; }).ok());
  Index after = load();
  EXPECT_EQ(after.locations.at("/a").devices.size(), 1u);
  EXPECT_EQ(after.locations.at("/a").archives.size(), 1u);
}

}  // namespace
}  // namespace qv::backup::index
