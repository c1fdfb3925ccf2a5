/*
 * Exercises the list of backup locations in a sandboxed home: adding, choosing, forgetting,
 * listing, searching, and the automatic choice of a default root. The LocationsTest cases share a
 * fixture that gives each test its own sandbox and puts a scripted `defaults` first on PATH, so
 * the iCloud probe answers what the test dictates. They seed state by saving Settings or writing
 * user-dirs.dirs, call the location functions, then often reload the settings to see what was
 * persisted. The last test sends the same operations as JSON lines to a separate process and
 * compares the resulting settings file byte for byte.
 */
#include "settings/locations.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "settings/default_root.h"
#include "settings/settings.h"
#include "support/test_support.h"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A stand-in for the system's `defaults` tool, found first on the search path. It records
// each run in a marker file so tests can tell whether the probe ran.
class FakeDefaults {
 public:
  // PATH is changed for the whole process, so a lookup by name finds this script before a real
  // tool. The destructor puts the old value back.
  explicit FakeDefaults(const fs::path& dir) : bin_(dir / "bin"), marker_(dir / "defaults-ran") {
    fs::create_directories(bin_);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    // Until a test sets its own answer, the probe fails with no output, which counts as not
    // synced.
    answer("", 1);
  }
  ~FakeDefaults() { setenv("PATH", old_path_.c_str(), 1); }

  // Rewrites the script and then clears the marker, so ran() reports only runs since the latest
  // answer(). The text lands inside a single-quoted printf format: "1\\n" here reaches the shell
  // as 1\n, and printf makes the newline. A quote or percent sign in it would change the script.
  void answer(const std::string& out, int status) {
    fs::path tool = bin_ / "defaults";
    write_file(tool, "#!/bin/sh\ntouch '" + marker_.string() + "'\nprintf '" + out + "'\nexit " +
                         std::to_string(status) + "\n");
    fs::permissions(tool, fs::perms::owner_all);
    fs::remove(marker_);
  }
  bool ran() const { return fs::exists(marker_); }

 private:
  fs::path bin_, marker_;
  std::string old_path_;
};

struct LocationsTest : ::testing::Test {
  test::Sandbox sandbox;
  // Declared after `sandbox` because its initializer uses sandbox.home(). Destruction runs in
  // reverse, so PATH is restored while the sandbox still exists.
  FakeDefaults defaults{sandbox.home() / "tools"};

  fs::path make_dir(const std::string& rel) {
    fs::path p = sandbox.home() / rel;
    fs::create_directories(p);
    return p;
  }
  // Names the Documents folder that default_root() will find, in the XDG user-dirs format.
  void set_documents(const fs::path& docs) {
    write_file(sandbox.config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + docs.string() + "\"\n");
  }
  // Replaces the whole settings file. Without `def` the first root becomes the default, and an
  // empty list leaves none. Roots are saved unchecked, so tests can record unreachable paths and
  // duplicates. A failed ASSERT here leaves only this helper; the test goes on.
  void given_locations(std::vector<std::string> roots, std::optional<std::string> def = {}) {
    Settings s;
    s.locations = std::move(roots);
    s.default_location = def ? def : (s.locations.empty() ? std::nullopt
                                                          : std::optional(s.locations.front()));
    ASSERT_TRUE(save(s).ok());
  }
};

TEST_F(LocationsTest, AddingChoosingAndForgettingLocations) {
  // The second folder already bears the name that add_location appends, so its root ends up as
  // "Quillvault Backups/Quillvault Backups".
  fs::path ext = make_dir("Ext"), other = make_dir("Other/Quillvault Backups");
  const std::string ext_root = (ext / "Quillvault Backups").string();
  const std::string nested_root = (other / "Quillvault Backups").string();

  ASSERT_TRUE(add_location(ext.string()).ok());
  ASSERT_TRUE(add_location(ext.string()).ok());  // no second entry
  EXPECT_TRUE(fs::is_directory(ext_root));
  // The writability check must clean up its own probe file.
  EXPECT_FALSE(fs::exists(ext / ".quillvault-write-test"));
  ASSERT_TRUE(add_location(other.string()).ok());  // a folder already so named: one deeper
  Settings s = load();
  EXPECT_EQ(s.locations, (std::vector<std::string>{ext_root, nested_root}));
  EXPECT_EQ(s.default_location, ext_root);  // the first added stays the default

  // Takes the folder the user picked, not the root inside it. `other` resolves to the nested root
  // added above, which then becomes the default.
  auto info = set_storage_dir(other.string());
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->path, nested_root);
  EXPECT_FALSE(info->missing);
  EXPECT_TRUE(info->free_bytes.has_value());
  EXPECT_EQ(load().default_location, nested_root);

  // A device can be pinned only to a listed root; the default obeys the same rule below.
  ASSERT_TRUE(set_device_location("dev1", ext_root).ok());
  EXPECT_EQ(set_device_location("dev2", "/not/listed").error(),
            "That location isn't in the library.");
  EXPECT_EQ(set_default_location("/not/listed").error(), "That location isn't in the library.");

  ASSERT_TRUE(forget_location(nested_root).ok());  // the default: the first left takes over
  s = load();
  EXPECT_EQ(s.default_location, ext_root);
  ASSERT_TRUE(forget_location(ext_root).ok());
  s = load();
  EXPECT_TRUE(s.locations.empty());
  EXPECT_FALSE(s.default_location);
  EXPECT_EQ(s.device_locations.at("dev1"), ext_root);  // stays pinned
  // Clearing is idempotent: the second call finds no pin and still succeeds.
  ASSERT_TRUE(clear_device_location("dev1").ok());
  ASSERT_TRUE(clear_device_location("dev1").ok());
  EXPECT_TRUE(load().device_locations.empty());
}


// The write check uses a fixed file name, so a link may already sit there. Writing through it
// would damage the file it points to; add_location has to fail instead, leaving the target's text
// intact and the list empty.
TEST_F(LocationsTest, AWriteTestNamePlantedAsALinkIsRefusedNotFollowed) {
  fs::path ext = make_dir("Ext");
  fs::path victim = make_dir("Elsewhere") / "precious";
  write_file(victim, "keep me");
  fs::create_symlink(victim, ext / ".quillvault-write-test");
  auto added = add_location(ext.string());
  ASSERT_FALSE(added.ok());
  // rfind with position 0 is a starts-with test; the reason after the colon is left open.
  EXPECT_EQ(added.error().rfind("That location isn't writable: ", 0), 0u) << added.error();
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_TRUE(load().locations.empty());
}
TEST_F(LocationsTest, ChosenFoldersThatCannotServe) {
  fs::path file = sandbox.home() / "plain-file";
  write_file(file, "x");
  EXPECT_EQ(add_location(file.string()).error(), "Not a folder: " + file.string());
  if (geteuid() != 0) {  // root writes anywhere
    fs::path ro = make_dir("ro");
    // 0555 allows reading and entering the folder but not creating files in it.
    chmod(ro.c_str(), 0555);
    auto r = add_location(ro.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("That location isn't writable: ", 0), 0u);
  }
  // A refused folder leaves no trace: the settings file is not even created.
  EXPECT_FALSE(fs::exists(sandbox.app_config() / "settings.json"));
}

TEST_F(LocationsTest, ListingMarksUnpluggedAndDefaultLocations) {
  fs::path a = make_dir("A");
  // The same root is listed twice on purpose. Entries are reported one for one, so three go in and
  // three come out, and both copies equal the default and are marked so.
  given_locations({"/unplugged/drive", a.string(), a.string()}, a.string());
  auto list = list_locations();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_FALSE((*list)[0].connected);
  EXPECT_FALSE((*list)[0].free_bytes);
  EXPECT_FALSE((*list)[0].is_default);
  for (int i : {1, 2}) {
    EXPECT_TRUE((*list)[i].connected);
    EXPECT_TRUE((*list)[i].is_default);
    EXPECT_TRUE((*list)[i].free_bytes);
  }
  // An unknown amount of free space is written as null; the key is not left out.
  EXPECT_EQ(json::dump_compact(to_json((*list)[0])),
            R"({"root":"/unplugged/drive","connected":false,"is_default":false,"free_bytes":null})");
}

TEST_F(LocationsTest, FindingBackupFolders) {
  fs::path first = make_dir("L1"), second = make_dir("L2");
  make_dir("L1/dev");
  make_dir("L2/archives/dev/2025-03-14_153012");
  // The device's current folder is in the first location and its dated archive in the second, so
  // the dated lookup has to go past the first location to succeed.
  given_locations({first.string(), second.string()});
  EXPECT_EQ(*find_backup_dir("dev", std::nullopt), first / "dev");
  EXPECT_EQ(*find_backup_dir("dev", "2025-03-14_153012"),
            second / "archives/dev/2025-03-14_153012");
  EXPECT_EQ(find_backup_dir("other", std::nullopt).error(), "That backup could not be found.");
  // With an unreachable location in the list, a failed search can no longer say the backup doesn't
  // exist, so the message changes. A backup on a connected location is still found, even though it
  // is listed after the unreachable one.
  given_locations({first.string(), "/unplugged", second.string()});
  EXPECT_EQ(find_backup_dir("other", std::nullopt).error(),
            "That backup is on a location that isn't connected.");
  EXPECT_EQ(*find_backup_dir("dev", "2025-03-14_153012"),
            second / "archives/dev/2025-03-14_153012");
}

TEST_F(LocationsTest, CloudSyncHints) {
  const std::string home = sandbox.home().string();
  struct Case {
    std::string dir;
    bool synced;
    std::optional<std::string> hint;
  };
  // `synced` is the probe's answer, `hint` the expected service. Names match in either case, and
  // OneDrive wins when a path names Dropbox too. With no name match, the probe counts only for
  // Desktop and Documents in the home folder, compared as whole folder names: "Documents2" gets no
  // hint.
  const Case cases[] = {
      {home + "/Library/Mobile Documents/com~apple~CloudDocs/x", false, "iCloud Drive"},
      {"/Users/x/OneDrive-Personal", false, "OneDrive"},
      {"/Users/x/ONEDRIVE", false, "OneDrive"},
      {"/x/Dropbox/OneDrive", false, "OneDrive"},
      {"/x/Dropbox", false, "Dropbox"},
      {"/Volumes/G/My Drive", false, "Google Drive"},
      {"/x/GoogleDrive", false, "Google Drive"},
      {home + "/Documents/Backups", true, "iCloud Drive (Desktop & Documents syncing)"},
      {home + "/Desktop", true, "iCloud Drive (Desktop & Documents syncing)"},
      {home + "/Documents2", true, std::nullopt},
      {home + "/Documents/Backups", false, std::nullopt},
      {"/srv/backups", true, std::nullopt},
  };
  for (const auto& c : cases) {
    defaults.answer(c.synced ? "1\\n" : "", c.synced ? 0 : 1);
    EXPECT_EQ(cloud_service_for(c.dir), c.hint) << c.dir;
  }
  defaults.answer("1\\n", 0);
  // The result was checked in the table; this call only shows whether the script gets started.
  cloud_service_for("/x/Dropbox");
  EXPECT_FALSE(defaults.ran());  // the probe runs only when no name matched
}

TEST_F(LocationsTest, TheSyncProbeReadsOnlyAnExactOne) {
  struct Case {
    const char* out;
    int status;
    bool synced;
  };
  // Surrounding blanks are ignored, but "11" is not accepted as 1, and a 1 printed with a failing
  // exit status doesn't count either.
  const Case cases[] = {{"1\\n", 0, true}, {" 1 ", 0, true}, {"0\\n", 0, false},
                        {"1", 1, false},   {"11", 0, false}, {"", 1, false}};
  for (const auto& c : cases) {
    defaults.answer(c.out, c.status);
    EXPECT_EQ(documents_icloud_synced(), c.synced) << c.out << " " << c.status;
  }
}

TEST_F(LocationsTest, DefaultRootIsCreatedInDocuments) {
  fs::path docs = make_dir("Docs");
  set_documents(docs);
  auto root = default_root();
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(*root, docs / "Quillvault Backups");
  EXPECT_TRUE(fs::is_directory(*root));
  Settings s = load();
  EXPECT_EQ(s.locations, std::vector<std::string>{root->string()});
  EXPECT_EQ(s.default_location, root->string());
  // The second call returns the root recorded by the first.
  EXPECT_EQ(*default_root(), *root);
}

TEST_F(LocationsTest, DefaultRootAdoptsAnOlderInstallationsFolderThatHoldsAnything) {
  set_documents(make_dir("Docs"));
  fs::path older = make_dir(".local/share/com.quillvault.app/backups");
  auto root = default_root();
  EXPECT_NE(*root, older);  // empty: not adopted
  // Empties the settings so that the next call chooses afresh; the root recorded by the first call
  // would otherwise stand.
  ASSERT_TRUE(save(Settings{}).ok());
  // One hidden, zero-length file is enough for the folder to count as in use.
  write_file(older / ".hidden", "");
  EXPECT_EQ(*default_root(), older);
  EXPECT_EQ(load().locations.front(), older.string());
}

TEST_F(LocationsTest, DefaultRootSkipsSyncedDocuments) {
  fs::path onedrive = make_dir("OneDrive - Corp/Documents");
  set_documents(onedrive);
  defaults.answer("1\\n", 0);
  EXPECT_EQ(*default_root(), sandbox.home() / "Quillvault Backups");
  EXPECT_FALSE(defaults.ran());  // excluded by its name before any probe

  // Second half: the folder's name is now harmless, so only the probe can rule Documents out. The
  // settings are emptied first to force a new choice.
  ASSERT_TRUE(save(Settings{}).ok());
  set_documents(make_dir("Docs"));
  EXPECT_EQ(*default_root(), sandbox.home() / "Quillvault Backups");
  EXPECT_TRUE(defaults.ran());
}

TEST_F(LocationsTest, UnavailableLocationsAreNotReplaced) {
  fs::path reachable = make_dir("R");
  // The default is unreachable while another listed location works. The call must report that and
  // not quietly put backups somewhere else.
  given_locations({"/unplugged", reachable.string()}, "/unplugged");
  EXPECT_EQ(default_root().error(),
            "Archive location isn't available: /unplugged. Is the drive connected?");
  Settings s = load();
  s.device_locations["dev"] = "/gone";
  ASSERT_TRUE(save(s).ok());
  EXPECT_EQ(default_root_for("dev").error(),
            "This device's backup location isn't available: /gone. Is the drive connected?");
  // A device with no pin of its own falls through to the default location, and so gets the
  // default's message.
  EXPECT_EQ(default_root_for("other").error(),
            "Archive location isn't available: /unplugged. Is the drive connected?");
}

TEST_F(LocationsTest, StorageInfoOnAFreshInstallationCreatesTheDefault) {
  set_documents(make_dir("Docs"));
  auto info = get_storage_info();
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->path, (sandbox.home() / "Docs/Quillvault Backups").string());
  EXPECT_FALSE((*info)->missing);
  // An unreachable default is still reported as a value, flagged missing and without free space,
  // where default_root() returns an error.
  given_locations({"/unplugged"});
  info = get_storage_info();
  EXPECT_TRUE((*info)->missing);
  EXPECT_FALSE((*info)->free_bytes);
}

// The commands through the real dispatcher, as the interface calls them.
TEST(LocationCommands, SessionThroughQvDev) {
  test::Sandbox sandbox;
  fs::path ext = sandbox.home() / "Ext";
  fs::create_directories(ext);
  const std::string root = (ext / "Quillvault Backups").string();
  // One JSON command per line. The seventh lacks its `root` argument, to show that a bad command
  // gets an error answer while the session still exits with 0.
  std::string lines =
      R"({"cmd":"add_location","args":{"dir":")" + ext.string() + R"("}})" "\n" +
      R"({"cmd":"set_default_location","args":{"root":")" + root + R"("}})" "\n" +
      R"({"cmd":"set_device_location","args":{"udid":"dev","root":")" + root + R"("}})" "\n" +
      R"({"cmd":"list_locations"})" "\n" R"({"cmd":"get_storage_info"})" "\n" +
      R"({"cmd":"list_device_locations"})" "\n" R"({"cmd":"set_default_location","args":{}})" "\n";
  // The child process gets the sandbox's environment, so it reads and writes the same settings
  // file that is checked at the end.
  auto r = test::run_process({QV_QV_DEV, "session"}, lines, sandbox.env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<json::Json> answers;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) answers.push_back(*json::parse_strict(line));
  ASSERT_EQ(answers.size(), 7u) << r.out;
  for (int i : {0, 1, 2}) EXPECT_EQ(json::dump_compact(answers[i]), R"({"ok":true,"value":null})");
  const json::Json& listed = answers[3]["value"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["root"], root);
  EXPECT_EQ(listed[0]["connected"], true);
  EXPECT_EQ(listed[0]["is_default"], true);
  EXPECT_TRUE(listed[0]["free_bytes"].is_number_unsigned());
  EXPECT_EQ(answers[4]["value"]["path"], root);
  EXPECT_EQ(answers[4]["value"]["missing"], false);
  EXPECT_EQ(json::dump_compact(answers[5]), R"({"ok":true,"value":{"dev":")" + root + R"("}})");
  EXPECT_EQ(answers[6]["error"],
            "invalid args `root` for command `set_default_location`: command set_default_location "
            "missing required key root");
  // Fixes the exact layout: two-space indent, this key order, no final newline. The failed last
  // command changed nothing.
  EXPECT_EQ(read_file(sandbox.app_config() / "settings.json"),
            "{\n  \"locations\": [\n    \"" + root + "\"\n  ],\n  \"default_location\": \"" + root +
                "\",\n  \"device_locations\": {\n    \"dev\": \"" + root + "\"\n  }\n}");
}

}  // namespace
}  // namespace qv::settings
