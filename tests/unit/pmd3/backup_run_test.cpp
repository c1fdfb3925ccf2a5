// Backup runs against the fake engine writing generated backups: a good run ends in a snapshot
// that verifies, an encrypted one without its password in the locked marker; cancel, a lingering
// engine, failure classes from output in the engine's shapes, refused ids and second runs, room
// made before a first backup, the space estimate, and a kill -9 of qv-dev mid-run.
#include "pmd3/backup_run.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "archives/builder.h"
#include "archives/verify.h"
#include "backup/key_cache.h"
#include "backup/open_device.h"
#include "shell_backends/headless/headless_shell.h"
#include "support/command_runner.h"
#include "support/fake_engine.h"
#include "support/test_support.h"
#include "util/elastic_pool.h"

extern char** environ;

namespace qv::pmd3 {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::EnvVar;
using test::FakeEngine;

Json backup_rule(Json reply) {
  return Json{{"args", {"backup2", "backup", "*"}}, {"replies", {std::move(reply)}}};
}

Json disk_usage_rule(const std::string& key, std::uint64_t value) {
  return Json{{"args", {"lockdown", "get", "--udid", "*", "--domain", "com.apple.disk_usage", "--key", key}},
              {"replies", {{{"stdout", std::to_string(value) + "\n"}}}}};
}

// The engine's backup calls and their descendants (not the disk-usage queries of a first backup).
std::vector<Json> backup_calls(const FakeEngine& engine) {
  std::vector<Json> out;
  for (auto& c : engine.calls())
    if (c["event"] == "child" || c["argv"][0] == "backup2") out.push_back(c);
  return out;
}

// One archive location in a private HOME, a generated template backup for the fake engine to
// write, and a run's services with its events recorded.
class Place {
 public:
  Place() {
    fs::create_directories(root_);
    fs::create_directories(sandbox_.app_config());
    qv::test::write_file(sandbox_.app_config() / "settings.json",
                     Json{{"locations", {root_.string()}}, {"default_location", root_.string()}}.dump());
  }
  ~Place() {
    for (auto& t : tasks_) t.join();
  }

  // A generated backup of `scenario` to copy from.
  std::string template_of(const char* scenario) {
    fs::path out = dir_ / (std::string("template-") + scenario);
    if (!fs::exists(out)) qv::test::run_fixture({"--scenario", scenario, "--udid", "DEV", "--out", out.string()});
    return out.string();
  }
  // An earlier backup of DEV in the location, with one snapshot of it.
  void add_previous_backup() {
    fs::copy(template_of("modern"), live(), fs::copy_options::recursive);
    auto snap = archives::create_archive_in_with_keys(live(), root_ / "archives" / "DEV", "DEV", nullptr);
    ASSERT_TRUE(snap) << snap.error();
  }

  RunServices services() {
    return RunServices{
        control, keys_,
        [this](std::string_view event, const Json& payload) {
          std::lock_guard lock(mutex_);
          events_.emplace_back(std::string(event), payload);
          changed_.notify_all();
        },
        [](fs::path live, fs::path snapshots, std::string udid, SnapshotKeys keys)
            -> Result<Result<ArchiveInfo>> {
          return archives::archive_after_backup(live, snapshots, udid, keys);
        },
        [this](std::function<void()> job) { tasks_.emplace_back(std::move(job)); },
        std::chrono::milliseconds(100)};
  }
  Result<BackupResult, BackupError> run(const std::string& udid = "DEV") {
    return run_backup(services(), udid);
  }

  // Waits (bounded) until an event of that name has come.
  void wait_for(const std::string& name) {
    std::unique_lock lock(mutex_);
    bool seen = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (auto& e : events_)
        if (e.first == name) return true;
      return false;
    });
    ASSERT_TRUE(seen) << name;
  }
  std::vector<Json> payloads(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (auto& e : events_)
      if (e.first == name) out.push_back(e.second);
    return out;
  }

  fs::path live() const { return root_ / "DEV"; }
  const fs::path& root() const { return root_; }
  const qv::test::Sandbox& sandbox() const { return sandbox_; }
  BackupControl control;

 private:
  qv::test::Sandbox sandbox_;
  qv::test::TempDir dir_;
  fs::path root_ = dir_ / "Quillvault Backups";
  util::ElasticPool pool_{2, std::chrono::milliseconds(100)};
  backup::BackupKeys keys_{pool_};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::jthread> tasks_;
};

TEST(BackupRun, AGoodRunEndsInASnapshotThatVerifies) {
  Place r;
  FakeEngine engine(Json::array({backup_rule(
      {{"steps", {{{"progress", {10, 45.5, 100}}}, {{"stderr", "\n"}}}},
       {"backup", {{"from", r.template_of("modern")}}}})}));
  auto result = r.run();
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(result->archive);
  EXPECT_FALSE(result->archive_error);
  EXPECT_EQ(result->backup_path, r.live().string());
  auto verified = archives::verify_archive_in(result->archive->id, nullptr);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(verified->ok && verified->has_baseline);

  auto progress = r.payloads("backup-progress");
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[2]["percent"], 46.0) << "the bar shows 45.5 as \" 46%\"";
  EXPECT_EQ(progress[3]["elapsed_seconds"], 3);
  EXPECT_EQ(r.payloads("backup-phase"), std::vector<Json>{"archiving"});
  auto calls = backup_calls(engine);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["argv"], Json({"backup2", "backup", r.root().string()}));
  EXPECT_EQ(calls[0]["udid_env"], "DEV");
  EXPECT_FALSE(r.control.is_running("DEV"));
  Json answer = to_json(*result);
  EXPECT_EQ(answer["archive"]["id"], result->archive->id);
  EXPECT_TRUE(answer["archive_error"].is_null());
}

TEST(BackupRun, AnEncryptedBackupWithoutItsPasswordIsBackedUpButNotSnapshotted) {
  Place r;
  FakeEngine engine(Json::array({backup_rule({{"backup", {{"from", r.template_of("encrypted")}}}})}));
  auto result = r.run();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->archive);
  EXPECT_EQ(result->archive_error, "__QV_ENCRYPTED_LOCKED__");
  EXPECT_TRUE(fs::exists(r.live() / "Manifest.db"));
}

// The cancel kills the engine's whole group at once; a first backup leaves no folder, an update
// leaves the folder as the engine left it.
TEST(BackupRun, CancelKillsTheEnginesGroupAndKeepsThePreviousBackup) {
  for (bool first : {true, false}) {
    Place r;
    if (!first) r.add_previous_backup();
    auto before = qv::test::snapshot_tree(r.root());
    FakeEngine engine(Json::array(
        {backup_rule({{"steps", {{{"spawn_child", true}}, {{"progress", {5}}}}}, {"hang", true}})}));
    std::chrono::steady_clock::time_point cancelled;
    std::thread canceller([&] {
      r.wait_for("backup-progress");
      cancelled = std::chrono::steady_clock::now();
      cancel_backup(r.control);
    });
    auto result = r.run();
    auto ended = std::chrono::steady_clock::now();
    canceller.join();
    // A measurement for the record (the engine is reaped when the run returns), not a limit.
    RecordProperty(first ? "cancel_to_end_us_first" : "cancel_to_end_us_update",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(ended - cancelled).count()));
    ASSERT_FALSE(result);
    EXPECT_EQ(to_json(result.error()),
              (Json{{"kind", "Cancelled"}, {"message", "Backup cancelled."}, {"retryable", true}}));
    auto calls = backup_calls(engine);
    ASSERT_EQ(calls.size(), 2u) << "the engine and its descendant";
    for (const auto& c : calls) {
      EXPECT_NE(c["event"], "end") << "killed, not ended";
      if (c["event"] == "begin") test::expect_reaped(c["pid"].get<int>());
      else test::expect_dead(c["pid"].get<int>());  // the descendant: its reaper is not ours
    }
    if (first) EXPECT_FALSE(fs::exists(r.live()));
    else EXPECT_EQ(qv::test::snapshot_tree(r.root()), before);
  }
}

TEST(BackupRun, AnEngineLingeringAfterAFinishedBackupIsStopped) {
  Place r;
  FakeEngine engine(Json::array({backup_rule(
      {{"steps", {{{"progress", {100}}}, {{"backup", {{"from", r.template_of("modern")}, {"status", "Finished"}}}}}},
       {"hang", true}})}));
  auto result = r.run();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->archive);
  test::expect_reaped(backup_calls(engine).at(0)["pid"].get<int>());
}

// What the engine writes when it fails, as it writes it, and the class the run reports.
TEST(BackupRun, FailuresAreClassifiedFromTheEnginesOwnOutput) {
  struct Case {
    std::string reply;  // JSON, as a scenario says it
    std::string kind;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {R"({"steps": [{"progress": [3]}, {"log": [["ERROR", "Not enough disk space"]]}]})",
       "DiskFull", "There isn't enough free space"},
      {R"({"traceback": {"exception": "ConnectionAbortedError", "module": "builtins",
                         "message": "[Errno 53] Software caused connection abort"}})",
       "Connection", "Lost connection"},
      {R"({"log": [["ERROR", "Device is password protected. Please unlock and retry"]]})",
       "DeviceLocked", "Your iOS device is locked."},
      {R"({"log": [["INFO", "waiting user pairing dialog..."],
                   ["ERROR", "User refused to trust this computer"]]})",
       "NotTrusted", "Tap \"Trust\""},
      {R"({"stderr": "odd failure\n", "signal": 9})", "Unknown", "Backup failed: odd failure"},
      // Exit 0 without a fresh Manifest.db; a last line without its line end is dropped.
      {R"({"stderr": "late error", "exit": 0})", "Unknown", "Backup failed."},
  };
  for (const auto& c : cases) {
    Place r;
    FakeEngine engine(Json::array({backup_rule(Json::parse(c.reply))}));
    auto result = r.run();
    ASSERT_FALSE(result) << c.reply;
    EXPECT_EQ(result.error().kind, c.kind) << c.reply;
    EXPECT_EQ(result.error().message.rfind(c.message_start, 0), 0u) << result.error().message;
    EXPECT_FALSE(fs::exists(r.live())) << "a failed first backup leaves no folder";
  }
}

// A finished backup in the folder is success however the engine ended and whenever it exits:
// its logged error stays as a note, and the folder of a first backup is kept.
TEST(BackupRun, AFinishedBackupSucceedsWhateverTheEngineLoggedAndWheneverItExits) {
  for (std::string ending : {R"({"exit": 0})", R"({"exit": 3})", R"({"hang": true})"}) {
    Place r;
    Json reply = Json::parse(ending);
    reply["steps"] = {{{"progress", {100}}},
                      {{"backup", {{"from", r.template_of("modern")}}}},
                      {{"log", {{"ERROR", "Failed to close the backup session"}}}}};
    FakeEngine engine(Json::array({backup_rule(reply)}));
    auto result = r.run();
    ASSERT_TRUE(result) << ending << ": " << result.error().message;
    EXPECT_TRUE(result->archive) << ending;
    EXPECT_TRUE(fs::exists(r.live() / "Manifest.db")) << ending;
    EXPECT_EQ(r.payloads("backup-note"), (std::vector<Json>{Json{{"message", "Failed to close the backup session"}}}))
        << ending;
  }
}

// Cancel while a first backup prepares (a hung device's disk-usage query): the query's engine
// is killed, no backup starts, and the run ends "Cancelled" without a folder.
TEST(BackupRun, ACancelWhileAFirstBackupPreparesEndsTheRun) {
  Place r;
  FakeEngine engine(Json::array(
      {backup_rule({{"backup", {{"from", r.template_of("modern")}}}}),
       Json{{"args", {"lockdown", "get", "--udid", "*", "--domain", "com.apple.disk_usage", "--key", "*"}},
            {"replies", {{{"hang", true}, {"hang_seconds", 30}}}}}}));
  std::thread canceller([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine.started().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    cancel_backup(r.control);
  });
  auto result = r.run();
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "Cancelled");
  auto started = engine.started();
  ASSERT_EQ(started.size(), 1u) << "one disk-usage query, no backup";
  EXPECT_EQ(started[0][1], "get");
  test::expect_reaped(engine.calls().at(0)["pid"].get<int>());
  EXPECT_FALSE(fs::exists(r.live()));
}

// A redraw at the end of a 10 MB line still shows: the line keeps its end.
TEST(BackupRun, ARedrawAtTheEndOfAVeryLongLineIsProgress) {
  Place r;
  FakeEngine engine(Json::array({backup_rule(
      {{"steps", {{{"long_line", {{"fill", "z"}, {"bytes", 10 << 20}}}},
                  {{"stderr", " 45%|████▌     | 45/100 [00:12<00:15,  3.70it/s]\n"}}}},
       {"exit", 1}})}));
  auto result = r.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(r.payloads("backup-progress"), (std::vector<Json>{Json{{"percent", 45.0}, {"eta_seconds", 15}, {"elapsed_seconds", 12}}}));
  EXPECT_EQ(result.error().message, "Backup failed.") << "the redraw is no error line";
}

// A first backup whose engine cannot start leaves no folder behind.
TEST(BackupRun, AFirstBackupWhoseEngineCannotStartLeavesNothing) {
  Place r;
  qv::test::write_file(r.root().parent_path() / "not-executable", "#!/bin/sh\n");
  for (auto engine : {r.root().parent_path() / "no-engine", r.root().parent_path() / "not-executable"}) {
    EnvVar path("QUILLVAULT_PMD3", engine.string());
    auto result = r.run();
    ASSERT_FALSE(result) << engine;
    EXPECT_EQ(result.error().kind, engine.filename() == "no-engine" ? "NotInstalled" : "Unknown");
    EXPECT_FALSE(fs::exists(r.live())) << engine;
  }
}

TEST(BackupRun, RefusesBadIdsSecondRunsAndAMissingEngine) {
  Place r;
  r.add_previous_backup();
  auto before = qv::test::snapshot_tree(r.root());
  FakeEngine engine(Json::array({backup_rule({{"backup", {{"from", r.template_of("modern")}}}})}));
  for (std::string bad : {"", "archives", "../DEV", "DEV@2026-01-01_000000"}) {
    auto result = r.run(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().kind, "Unknown");
  }
  {
    auto other = r.control.begin("OTHER");
    ASSERT_TRUE(other);
    auto result = r.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kBackupAlreadyRunning);
  }
  EXPECT_TRUE(engine.calls().empty());
  EXPECT_EQ(qv::test::snapshot_tree(r.root()), before) << "nothing touched";

  {
    EnvVar missing("QUILLVAULT_PMD3", (r.root() / "no-engine").string());
    auto result = r.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(to_json(result.error())["kind"], "NotInstalled");
    EXPECT_FALSE(result.error().retryable);
  }
  qv::test::write_file(r.root() / "not-executable", "#!/bin/sh\n");
  EnvVar plain("QUILLVAULT_PMD3", (r.root() / "not-executable").string());
  auto result = r.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("Couldn't start pymobiledevice3: ", 0), 0u) << result.error().message;
  EXPECT_TRUE(fs::exists(r.live() / "Manifest.db")) << "an update that fails keeps its folder";
}

// Before a first backup the volume is thinned when the device uses more than it has; the
// stand-in tool logs its arguments. Without the tool, a note says nothing could be thinned.
TEST(BackupRun, AFirstBackupMakesRoomThroughTheSnapshotTool) {
  Place r;
  fs::path log = r.root().parent_path() / "tmutil.log";
  fs::path tool = r.root().parent_path() / "tmutil";
  qv::test::write_file(tool, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n");
  fs::permissions(tool, fs::perms::owner_all);
  FakeEngine engine(Json::array({backup_rule({{"backup", {{"from", r.template_of("modern")}}}}),
                                 disk_usage_rule("TotalDataCapacity", UINT64_MAX / 2),
                                 disk_usage_rule("TotalDataAvailable", 1000)}));
  {
    EnvVar tmutil("QUILLVAULT_TMUTIL", tool.string());
    auto result = r.run();
    ASSERT_TRUE(result) << result.error().message;
  }
  std::string lines = qv::test::read_file(log);
  EXPECT_EQ(lines.find("addexclusion " + r.live().string() + "\n"), 0u) << lines;
  EXPECT_NE(lines.find("thinlocalsnapshots / "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" 4\n"), std::string::npos) << lines;
  EXPECT_TRUE(r.payloads("backup-note").empty());

  fs::remove_all(r.live());
  EnvVar none("QUILLVAULT_TMUTIL", (r.root() / "no-tmutil").string());
  auto result = r.run();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(r.payloads("backup-note"), (std::vector<Json>{Json{{"message", kNoSnapshotTool}}}));
}

// Only a first backup makes room: an update of a backup already in the location asks the device
// nothing about its disk and says nothing about snapshots, though the device uses more than the
// volume has and no snapshot tool is there.
TEST(BackupRun, AnUpdateMakesNoRoomForItself) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first backup" : "update");
    Place r;
    if (!first) r.add_previous_backup();
    FakeEngine engine(Json::array({backup_rule({{"backup", {{"from", r.template_of("modern")}}}}),
                                   disk_usage_rule("TotalDataCapacity", UINT64_MAX / 2),
                                   disk_usage_rule("TotalDataAvailable", 1000)}));
    EnvVar none("QUILLVAULT_TMUTIL", (r.root() / "no-tmutil").string());
    auto result = r.run();
    ASSERT_TRUE(result) << result.error().message;
    std::vector<Json> asked;
    for (const auto& argv : engine.started())
      if (argv[0] != "backup2") asked.push_back(argv.back());
    std::vector<Json> notes = r.payloads("backup-note");
    if (first) {
      EXPECT_EQ(asked, (std::vector<Json>{"TotalDataCapacity", "TotalDataAvailable"}));
      EXPECT_EQ(notes, (std::vector<Json>{Json{{"message", kNoSnapshotTool}}}));
    } else {
      EXPECT_EQ(asked, std::vector<Json>{});
      EXPECT_EQ(notes, std::vector<Json>{});
    }
  }
}

// The no-snapshot note, sent before the engine starts, is taken away by the first progress:
// a note hides the percentage.
TEST(BackupRun, TheNoSnapshotNoteGoesWithTheFirstProgress) {
  Place r;
  FakeEngine engine(Json::array({backup_rule({{"steps", {{{"progress", {10}}}, {{"stderr", "\n"}}}},
                                              {"backup", {{"from", r.template_of("modern")}}}}),
                                 disk_usage_rule("TotalDataCapacity", UINT64_MAX / 2),
                                 disk_usage_rule("TotalDataAvailable", 1000)}));
  EnvVar none("QUILLVAULT_TMUTIL", (r.root() / "no-tmutil").string());
  auto result = r.run();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(r.payloads("backup-note"), (std::vector<Json>{Json{{"message", kNoSnapshotTool}}, Json{{"message", ""}}}));
  EXPECT_EQ(r.payloads("backup-progress").size(), 2u);
}

TEST(EstimateBackupSpace, FiguresOrNull) {
  Place r;
  {
    FakeEngine engine(Json::array({disk_usage_rule("TotalDataCapacity", 64'000'000'000),
                                   disk_usage_rule("TotalDataAvailable", 14'000'000'000)}));
    auto e = estimate_backup_space("DEV");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->device_used_bytes, 50'000'000'000u);
    EXPECT_TRUE(e->first_backup);
    fs::create_directories(r.live() / "any");
    EXPECT_FALSE(estimate_backup_space("DEV")->first_backup);
    EXPECT_EQ(to_json(*e).begin().key(), "device_used_bytes");
  }
  FakeEngine failing(Json::array({disk_usage_rule("TotalDataCapacity", 1),
                                  Json{{"args", {"lockdown", "get", "--udid", "*", "--domain",
                                                 "com.apple.disk_usage", "--key", "TotalDataAvailable"}},
                                       {"replies", {{{"exit", 1}}}}}}));
  EXPECT_FALSE(estimate_backup_space("DEV"));
  EXPECT_FALSE(estimate_backup_space(""));
}

// Through the command table: while a run is registered, a second run and snapshot work on its
// device are refused; the run's failure is its BackupError record.
TEST(BackupRunCommands, ARunHoldsItsDeviceAndFailsAsARecord) {
  Place r;
  r.add_previous_backup();
  std::string timestamp;
  for (const auto& e : fs::directory_iterator(r.root() / "archives" / "DEV"))
    timestamp = e.path().filename().string();
  FakeEngine engine(Json::array({backup_rule({{"steps", {{{"progress", {5}}}}}, {"hang", true}})}));
  shell::HeadlessShell shell;
  shell.add_window("main", false);
  app::App app{shell};
  app::Dispatcher dispatcher{app, app::command_table()};
  qv::test::CommandRunner commands{dispatcher};
  auto invoke = [&](const std::string& name, Json args) { return commands.start(name, std::move(args)); };
  auto running = invoke("run_backup", {{"udid", "DEV"}});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (backup_calls(engine).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_FALSE(backup_calls(engine).empty());

  EXPECT_EQ(invoke("archive_backup", {{"udid", "DEV"}}).get().error(), Json(kDeviceBusyWithBackup));
  EXPECT_EQ(invoke("delete_archive", {{"id", "DEV@" + timestamp}}).get().error(),
            Json(kDeviceBusyWithBackup));
  EXPECT_EQ(invoke("run_backup", {{"udid", "OTHER"}}).get().error(),
            (Json{{"kind", "Unknown"}, {"message", kBackupAlreadyRunning}, {"retryable", true}}));
  EXPECT_TRUE(fs::exists(r.root() / "archives" / "DEV" / timestamp));

  EXPECT_EQ(invoke("cancel_backup", Json::object()).get().value(), Json(nullptr));
  EXPECT_EQ(running.get().error(),
            (Json{{"kind", "Cancelled"}, {"message", "Backup cancelled."}, {"retryable", true}}));
  auto archived = invoke("archive_backup", {{"udid", "DEV"}}).get();
  EXPECT_TRUE(archived || archived.error() != Json(kDeviceBusyWithBackup)) << "free once the run ended";
}

// qv-dev killed with SIGKILL while the engine runs: the earlier backup and its snapshot stay
// byte for byte, and the engine ends with it, with its descendants (one in a session of its own).
TEST(BackupRunKill, AKilledProgramLeavesThePreviousBackupAndSnapshotsIntact) {
  Place r;
  r.add_previous_backup();
  auto before = qv::test::snapshot_tree(r.root());
  FakeEngine engine(Json::array({backup_rule(
      {{"steps", {{{"spawn_child", "setsid"}, {"child_seconds", 60}}, {{"progress", {5}}}}}, {"hang", true}})}));
  std::string args = Json{{"udid", "DEV"}}.dump();
  std::vector<char*> argv = {const_cast<char*>(QV_QV_DEV), const_cast<char*>("invoke"),
                             const_cast<char*>("run_backup"), args.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, QV_QV_DEV, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (backup_calls(engine).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(backup_calls(engine).size(), 2u) << "the engine and its descendant never started";
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  for (const auto& c : backup_calls(engine)) {
    int engine_pid = c["pid"].get<int>();
    test::expect_dead(engine_pid);
    ::kill(engine_pid, SIGKILL);  // should it have outlived its program, the test ends it here
  }
  EXPECT_EQ(qv::test::snapshot_tree(r.root()), before);
}

}  // namespace
}  // namespace qv::pmd3
