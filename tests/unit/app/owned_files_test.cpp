// The files the program owns under many processes at once: fifty writers, each adding one thing
// through a load-change-save cycle of the same file, and every addition is in the file afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "backup/index.h"
#include "support/qv_dev_session.h"
#include "support/test_support.h"
#include "util/json.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr int kWriters = 50;

// Starts every process at once (output to /dev/null), then waits for all; how many ended well.
int run_all(const std::vector<std::function<pid_t()>>& starts) {
  std::vector<pid_t> pids;
  for (const auto& start : starts) pids.push_back(start());
  int succeeded = 0;
  for (pid_t pid : pids) {
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      ++succeeded;
  }
  return succeeded;
}

std::function<pid_t()> invoke(std::string command, Json args) {
  return [command = std::move(command), args = std::move(args)] {
    std::vector<std::string> argv{QV_QV_DEV, "invoke", command, args.dump()};
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  };
}

Json file_json(const fs::path& file) { return Json::parse(test::read_file(file)); }

struct OwnedFilesAcrossProcesses : ::testing::Test {
  test::Sandbox sandbox;
  test::TempDir tmp;
};

TEST_F(OwnedFilesAcrossProcesses, FiftyWritersOfOneFileLoseNothing) {
  Json tree = test::generate_location_tree(sandbox, tmp.path() / "tree");
  std::string udid, folder;
  for (const auto& d : tree["devices"])
    if (d["scenario"] == "modern" && d["location"] == "a") {
      udid = d["udid"];
      folder = tree["locations"]["a"].get<std::string>() + "/" + d["folder"].get<std::string>();
    }
  ASSERT_FALSE(udid.empty());
  const fs::path config = sandbox.app_config();

  Json created = test::qv_dev_session({{"create_group", Json{{"name", "All"}, {"color", "#112233"}}}},
                                      sandbox.env())[0];
  ASSERT_TRUE(created["ok"].get<bool>()) << created.dump();
  const std::string group_id = created["value"]["id"];

  struct Case {
    std::string name;
    std::function<std::function<pid_t()>(int)> writer;
    // What the file holds afterwards, as the set of what the writers added.
    std::function<std::set<std::string>()> added;
    std::function<std::string(int)> expected;
  };
  std::vector<Case> cases = {
      {"groups.json: create_group",
       [](int i) { return invoke("create_group", Json{{"name", "g" + std::to_string(i)}, {"color", "#000000"}}); },
       [&] {
         std::set<std::string> names;
         for (const auto& g : file_json(config / "groups.json")["groups"]) names.insert(g["name"]);
         names.erase("All");
         return names;
       },
       [](int i) { return "g" + std::to_string(i); }},
      {"groups.json: assign_chat",
       [&](int i) {
         return invoke("assign_chat", Json{{"handles", {"+1555000" + std::to_string(100 + i)}}, {"groupId", group_id}});
       },
       [&] {
         std::set<std::string> handles;
         for (const auto& g : file_json(config / "groups.json")["groups"])
           if (g["id"] == group_id)
             for (const auto& h : g["handles"]) handles.insert(h);
         return handles;
       },
       [](int i) { return "+1555000" + std::to_string(100 + i); }},
      {"settings.json: add_location",
       [&](int i) {
         fs::create_directories(tmp / ("loc" + std::to_string(i)));
         return invoke("add_location", Json{{"dir", (tmp / ("loc" + std::to_string(i))).string()}});
       },
       [&] {
         std::set<std::string> roots;
         for (const auto& root : file_json(config / "settings.json")["locations"]) {
           fs::path below = fs::path(root.get<std::string>()).lexically_relative(tmp.path());
           if (!below.empty() && below.begin()->string().rfind("loc", 0) == 0) roots.insert(below.begin()->string());
         }
         return roots;
       },
       [](int i) { return "loc" + std::to_string(i); }},
      {"saved summaries: save_ai_summary",
       [&](int i) {
         return invoke("save_ai_summary",
                       Json{{"id", udid},
                            {"summary", {{"chat_id", 1000 + i}, {"text", "t"}, {"engine_label", "Local"},
                                         {"cloud", false}, {"generated_at", 1}}}});
       },
       [&] {
         std::set<std::string> chats;
         for (const auto& s : file_json(fs::path(folder) / "ai-summaries.json")) chats.insert(std::to_string(s["chat_id"].get<int64_t>()));
         return chats;
       },
       [](int i) { return std::to_string(1000 + i); }},
      {"archive-index.json: index::update",
       [](int i) {
         return std::function<pid_t()>([i] {
           pid_t pid = ::fork();
           if (pid != 0) return pid;
           auto saved = backup::index::update(
               [&](backup::index::Index& index) { (void)index.entry("/root/" + std::to_string(i)); });
           ::_exit(saved ? 0 : 1);
         });
       },
       [&] {
         std::set<std::string> roots;
         for (const auto& [root, entry] : file_json(config / "archive-index.json")["locations"].items()) roots.insert(root);
         return roots;
       },
       [](int i) { return "/root/" + std::to_string(i); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::function<pid_t()>> starts;
    std::set<std::string> expected;
    for (int i = 0; i < kWriters; ++i) {
      starts.push_back(c.writer(i));
      expected.insert(c.expected(i));
    }
    EXPECT_EQ(run_all(starts), kWriters);
    EXPECT_EQ(c.added(), expected);
  }
}

}  // namespace
}  // namespace qv
