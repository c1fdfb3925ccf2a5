// The files the program owns under many processes at once: fifty writer processes, each adding
// one thing through a load-change-save cycle of the same file, and every addition is in the file
// afterwards.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/summaries.h"
#include "backup/index.h"
#include "backup/key_cache.h"
#include "groups/commands.h"
#include "settings/locations.h"
#include "support/qv_dev_session.h"
#include "support/test_support.h"
#include "util/elastic_pool.h"
#include "util/json.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Also the range of the index i that makes each writer's addition unique.
constexpr int kWriters = 50;

// Waits for every process; how many ended well.
int wait_all(const std::vector<pid_t>& pids) {
  int succeeded = 0;
  for (pid_t pid : pids) {
    int status = 0;
    // A failed fork leaves -1 in the list. It must be skipped, because waitpid(-1) would reap some
    // other child and spoil the count. A child killed by a signal counts as failed too.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      ++succeeded;
  }
  return succeeded;
}

// A writer process: forks now and runs `write` in the child, whose exit status tells whether
// it succeeded. Forked rather than started afresh, so fifty of them cost little; each child is
// a process of its own with its own descriptors, as a second instance would be.
pid_t writer(const std::function<bool()>& write) {
  pid_t pid = ::fork();
  // _exit ends the child without exit handlers, static destructors or a flush of inherited stdio
  // buffers, and the child never returns into the test's loop.
  if (pid == 0) ::_exit(write() ? 0 : 1);
  return pid;
}

// Reads the bytes on disk rather than asking the store, so that the check doesn't depend on the
// code under test.
Json file_json(const fs::path& file) { return Json::parse(test::read_file(file)); }

struct OwnedFilesAcrossProcesses : ::testing::Test {
  test::Sandbox sandbox;
  test::TempDir tmp;
};

TEST_F(OwnedFilesAcrossProcesses, FiftyWritersOfOneFileLoseNothing) {
  Json tree = test::generate_location_tree(sandbox, tmp.path() / "tree");
  std::string udid, folder;
  // Picks the modern device in location a. Its folder is the location's root joined with the
  // device's folder name, and the saved summaries are later read from there.
  for (const auto& d : tree["devices"])
    if (d["scenario"] == "modern" && d["location"] == "a") {
      udid = d["udid"];
      folder = tree["locations"]["a"].get<std::string>() + "/" + d["folder"].get<std::string>();
    }
  ASSERT_FALSE(udid.empty());
  const fs::path config = sandbox.app_config();

  // Made before any fork, so that the children inherit one group id and assign their chats to the
  // same group.
  auto created = groups::create_group("All", "#112233", std::nullopt, std::nullopt);
  ASSERT_TRUE(created) << created.error();
  const std::string group_id = created->id;

  // write runs in a child, with the writer's index; added and expected run in the parent.
  struct Case {
    std::string name;
    std::function<bool(int)> write;
    // What the file holds afterwards, as the set of what the writers added.
    std::function<std::set<std::string>()> added;
    std::function<std::string(int)> expected;
  };
  std::vector<Case> cases = {
      {"groups.json: create_group",
       [](int i) { return groups::create_group("g" + std::to_string(i), "#000000", std::nullopt, std::nullopt).ok(); },
       [&] {
         std::set<std::string> names;
         // Named so that it outlives the loop: iterating over a member of a temporary document
         // would leave the range dangling. The other readers that go into a document do the same.
         Json doc = file_json(config / "groups.json");
         for (const auto& g : doc["groups"]) names.insert(g["name"]);
         // "All" came from the setup above and not from a writer.
         names.erase("All");
         return names;
       },
       [](int i) { return "g" + std::to_string(i); }},
      {"groups.json: assign_chat",
       [&](int i) {
         // The 100 keeps the numbers the same length: writer 7 adds "+1555000107" and writer 49
         // "+1555000149".
         return groups::assign_chat({"+1555000" + std::to_string(100 + i)}, std::nullopt, group_id, std::nullopt).ok();
       },
       [&] {
         std::set<std::string> handles;
         Json doc = file_json(config / "groups.json");
         for (const auto& g : doc["groups"])
           if (g["id"] == group_id)
             for (const auto& h : g["handles"]) handles.insert(h);
         return handles;
       },
       [](int i) { return "+1555000" + std::to_string(100 + i); }},
      {"settings.json: add_location",
       [&](int i) {
         // The child makes its own folder first, so the location exists when it is added.
         fs::create_directories(tmp / ("loc" + std::to_string(i)));
         return settings::add_location((tmp / ("loc" + std::to_string(i))).string()).ok();
       },
       [&] {
         std::set<std::string> roots;
         Json doc = file_json(config / "settings.json");
         for (const auto& root : doc["locations"]) {
           // Reduces a root to its first component below the temporary folder, so tmp/loc3 gives
           // "loc3". Roots that don't start with "loc" there are left out, as no writer added
           // them.
           fs::path below = fs::path(root.get<std::string>()).lexically_relative(tmp.path());
           if (!below.empty() && below.begin()->string().rfind("loc", 0) == 0) roots.insert(below.begin()->string());
         }
         return roots;
       },
       [](int i) { return "loc" + std::to_string(i); }},
      {"saved summaries: save_ai_summary",
       [&](int i) {
         // Built inside the child because threads don't survive a fork: a pool with workers
         // started in the parent would have none here.
         util::ElasticPool pool(1, std::chrono::milliseconds(100));
         backup::BackupKeys keys(pool);
         return ai::save_ai_summary(keys, udid, {1000 + i, "t", "Local", false, 1}).ok();
       },
       [&] {
         std::set<std::string> chats;
         for (const auto& s : file_json(fs::path(folder) / "ai-summaries.json")) chats.insert(std::to_string(s["chat_id"].get<int64_t>()));
         return chats;
       },
       [](int i) { return std::to_string(1000 + i); }},
      {"archive-index.json: index::update",
       [](int i) {
         // Asking for the entry is the whole change: a root not yet in the index is added by the
         // lookup.
         return backup::index::update([&](backup::index::Index& index) {
                  (void)index.entry("/root/" + std::to_string(i));
                }).ok();
       },
       [&] {
         std::set<std::string> roots;
         Json doc = file_json(config / "archive-index.json");
         for (const auto& [root, entry] : doc["locations"].items()) roots.insert(root);
         return roots;
       },
       [](int i) { return "/root/" + std::to_string(i); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pid_t> pids;
    std::set<std::string> expected;
    // All writers are started before the first is waited for, so their load-change-save cycles can
    // overlap.
    for (int i = 0; i < kWriters; ++i) {
      pids.push_back(writer([&c, i] { return c.write(i); }));
      expected.insert(c.expected(i));
    }
    // Must come before added() is called, which would otherwise read the file while writers are
    // still changing it.
    EXPECT_EQ(wait_all(pids), kWriters);
    // Comparing whole sets catches a lost addition as well as an unexpected one. A clean exit of
    // all the writers alone would not show that an entry was overwritten.
    EXPECT_EQ(c.added(), expected);
  }
}

// A change whose file its own reader would refuse (over the 16 MiB cap) is refused with the
// store's text, and every entry saved before stays visible, then and after the next save.
TEST_F(OwnedFilesAcrossProcesses, AChangeTheReaderWouldRefuseIsRefusedAndEveryEntryStays) {
  Json tree = test::generate_location_tree(sandbox, tmp.path() / "tree");
  std::string udid;
  for (const auto& d : tree["devices"])
    if (d["scenario"] == "modern" && d["location"] == "a") udid = d["udid"];
  ASSERT_FALSE(udid.empty());
  // One byte over the cap, 16,777,217 characters, so a file holding this string is too large
  // whatever else is in it.
  const std::string huge((16u << 20) + 1, 'x');

  for (const char* name : {"one", "two"})
    ASSERT_TRUE(groups::create_group(name, "#000000", std::nullopt, std::nullopt));
  auto big_group = groups::create_group("three", "#000000", std::nullopt, huge);
  ASSERT_FALSE(big_group);
  EXPECT_EQ(big_group.error(), "Unable to write groups: the groups file is too large to save");
  // A save after the refusal shows that the store still works and that "three" was not kept
  // somewhere and written along with "four".
  ASSERT_TRUE(groups::create_group("four", "#000000", std::nullopt, std::nullopt));
  auto listed = groups::list_groups();
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& g : *listed) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "four"}));

  util::ElasticPool pool(1, std::chrono::milliseconds(100));
  backup::BackupKeys keys(pool);
  for (int64_t chat : {1, 2})
    ASSERT_TRUE(ai::save_ai_summary(keys, udid, {chat, "t", "Local", false, 1}));
  // The title carries the excess this time. The summaries of chats 1 and 2 must survive it, and
  // chat 4 must still be accepted.
  auto big_summary = ai::save_ai_summary(keys, udid, {3, huge, "Local", false, 1});
  ASSERT_FALSE(big_summary);
  EXPECT_EQ(big_summary.error(),
            "Unable to write summaries: the saved summaries file is too large to save");
  ASSERT_TRUE(ai::save_ai_summary(keys, udid, {4, "t", "Local", false, 1}));
  std::vector<int64_t> chats;
  for (const auto& s : ai::load_ai_summaries(keys, udid)) chats.push_back(s.chat_id);
  EXPECT_EQ(chats, (std::vector<int64_t>{1, 2, 4}));

  ASSERT_TRUE(
      backup::index::update([](backup::index::Index& index) { (void)index.entry("/kept"); }));
  // The callback returns nothing and so can't refuse. The failure has to come from update itself,
  // after the oversized root was added to the index in memory.
  auto big_index =
      backup::index::update([&](backup::index::Index& index) { (void)index.entry(huge); });
  ASSERT_FALSE(big_index);
  // Unlike the groups and summaries errors, this text has no "Unable to write" prefix.
  EXPECT_EQ(big_index.error(), "the archive index file is too large to save");
  EXPECT_EQ(backup::index::load().locations.count("/kept"), 1u);
}

}  // namespace
}  // namespace qv
