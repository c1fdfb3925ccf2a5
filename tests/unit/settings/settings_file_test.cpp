/*
 * Pins down how settings.json is read, migrated, written and protected. Tests mostly plant exact
 * text with given(), call load(), save() or update(), and compare the file byte for byte. load()
 * rewrites the file itself when older content needs migrating; content it rejects yields default
 * Settings and stays in place until a save moves it aside.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::settings {
namespace {

using test::read_file;
using test::write_file;

struct SettingsFileTest : ::testing::Test {
  test::Sandbox sandbox;
  // Built from `sandbox`, so it has to be declared after it.
  std::filesystem::path file = sandbox.app_config() / "settings.json";

  void given(const std::string& text) {
    std::filesystem::create_directories(sandbox.app_config());
    write_file(file, text);
  }
};

TEST_F(SettingsFileTest, MissingFileGivesDefaultsAndWritesNothing) {
  EXPECT_EQ(load(), Settings{});
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SettingsFileTest, MigrationOfTheOlderFormAndOfAMissingDefault) {
  struct Case {
    const char* before;
    const char* after;  // nullptr: not rewritten
  };
  // An old storage_dir goes to the front of the list unless already there, and becomes the default
  // only if none is set. So "/a" with ["/b"] gives ["/a","/b"] and default "/a", while an existing
  // default "/b" is kept even though it isn't listed.
  const Case cases[] = {
      {R"({"storage_dir":"/a","locations":["/b"]})",
       "{\n  \"locations\": [\n    \"/a\",\n    \"/b\"\n  ],\n  \"default_location\": \"/a\"\n}"},
      {R"({"storage_dir":"/a","locations":["/a"],"default_location":"/b"})",
       "{\n  \"locations\": [\n    \"/a\"\n  ],\n  \"default_location\": \"/b\"\n}"},
      {R"({"locations":["/a","/b"]})",
       "{\n  \"locations\": [\n    \"/a\",\n    \"/b\"\n  ],\n  \"default_location\": \"/a\"\n}"},
      {R"({"locations":["/a","/b"],"default_location":"/b"})", nullptr},
      {R"({"storage_dir":null,"locations":[]})", nullptr},
  };
  for (const auto& c : cases) {
    given(c.before);
    load();
    // The inputs are compact and a rewrite is indented, so equality with `before` proves the file
    // was left alone.
    EXPECT_EQ(read_file(file), c.after ? c.after : c.before) << c.before;
  }
}

TEST_F(SettingsFileTest, InvalidFilesGiveDefaultsAndStayUntouched) {
  // One bad part rejects the whole file: "/a" is not salvaged from the entries that contain it.
  // Repeated keys, trailing text and null in place of a list or object all count as bad.
  const char* invalid[] = {
      "not json",
      R"({"locations":null})",
      R"({"locations":["/a"],"locations":["/b"]})",
      R"({"locations":["/a"]} trailing)",
      R"({"locations":["/a"],"device_locations":null})",
      R"({"locations":["/a"],"ai_engine":{"provider":"x"}})",
      R"({"locations":[1]})",
      R"(["/a"])",
  };
  for (const char* text : invalid) {
    given(text);
    EXPECT_EQ(load(), Settings{}) << text;
    EXPECT_EQ(read_file(file), text);
  }
}

TEST_F(SettingsFileTest, LayoutIsExactAndCarriesTheEngineConfiguration) {
  // The input is deliberately untidy. On saving, the unknown "extra" is dropped, u1 is sorted
  // before u2, and the engine's missing fields are written as empty strings in a fixed order.
  given(R"({"locations":["/x/Quillvault Backups","/é"],"default_location":"/é","extra":1,)"
        R"("device_locations":{"u2":"/x","u1":"/é"},"ai_engine":{"model":"m","kind":"cloud"}})");
  Settings s = load();
  ASSERT_TRUE(s.ai_engine);
  s.locations.push_back("/q\"uote\\");
  ASSERT_TRUE(save(s).ok());
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"locations\": [\n"
            "    \"/x/Quillvault Backups\",\n"
            "    \"/\xC3\xA9\",\n"
            "    \"/q\\\"uote\\\\\"\n"
            "  ],\n"
            "  \"default_location\": \"/\xC3\xA9\",\n"
            "  \"device_locations\": {\n"
            "    \"u1\": \"/\xC3\xA9\",\n"
            "    \"u2\": \"/x\"\n"
            "  },\n"
            "  \"ai_engine\": {\n"
            "    \"kind\": \"cloud\",\n"
            "    \"provider\": \"\",\n"
            "    \"base_url\": \"\",\n"
            "    \"model\": \"m\"\n"
            "  }\n"
            "}");
  // Empty parts are left out, except for `locations`, which is written even when it has no
  // entries.
  ASSERT_TRUE(save(Settings{}).ok());
  EXPECT_EQ(read_file(file), "{\n  \"locations\": []\n}");
}

TEST_F(SettingsFileTest, AnUnreadableFileIsKeptAsideBeforeItIsReplaced) {
  const std::string damaged = "{\"locations\":[\"/mine\"],";  // cut short by a crash
  given(damaged);
  // The damaged file loads as defaults, so the change starts from an empty list and "/mine"
  // survives only in the copy kept aside.
  ASSERT_TRUE(update([](Settings& s) {
                s.locations.push_back("/new");
                return ok();
              }).ok());
  EXPECT_EQ(read_file(sandbox.app_config() / "settings.json.unreadable"), damaged);
  EXPECT_EQ(load().locations, std::vector<std::string>{"/new"});
  // A file that reads fine is simply replaced.
  ASSERT_TRUE(save(Settings{}).ok());
  EXPECT_FALSE(std::filesystem::exists(sandbox.app_config() / "settings.json.unreadable-2"));
}

TEST_F(SettingsFileTest, AFileThatCannotBeReadIsKeptAsideAndOneThatCannotGoAsideStays) {
  namespace fs = std::filesystem;
  fs::create_directories(file / "inside");  // exists, but reads as no file at all
  // A directory in the file's place is moved aside whole, contents included.
  ASSERT_TRUE(save(Settings{}).ok());
  EXPECT_TRUE(fs::is_directory(sandbox.app_config() / "settings.json.unreadable" / "inside"));

  const std::string damaged = "{\"locations\":[\"/mine\"";
  given(damaged);
  // The directory above already took the plain ".unreadable" name; this fills suffixes 2 to 100.
  // With no name left, save has to fail and leave the damaged file where it is.
  for (int n = 2; n <= 100; ++n)
    write_file(sandbox.app_config() / ("settings.json.unreadable-" + std::to_string(n)), "taken");
  auto r = save(Settings{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Unable to write settings: the unreadable settings file could not be kept aside");
  EXPECT_EQ(read_file(file), damaged);
}

TEST_F(SettingsFileTest, SaveFailsWhenTheConfigFolderCannotBeMade) {
  // A plain file blocks the creation of the folder. Saving reports it, while loading still falls
  // back to defaults.
  write_file(sandbox.config() / "com.quillvault.app", "a file where the folder should be");
  auto r = save(Settings{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Unable to create config dir: ", 0), 0u) << r.error();
  EXPECT_EQ(load(), Settings{});
}

}  // namespace
}  // namespace qv::settings
