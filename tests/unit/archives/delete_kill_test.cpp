// Deletes killed at random points: after the next start's sweep every snapshot and live backup is
// whole and listed or gone and unlisted, and a live backup never outlives its last snapshot.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archives/builder.h"
#include "archives/cleanup.h"
#include "archives/listing.h"
#include "archives/verify.h"
#include "backup/listing.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/json.h"
#include "util/unique_fd.h"

extern char** environ;

namespace qv::archives {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Tree = std::vector<std::string>;

// Files added to each folder, so that a removal lasts long enough for kills to land inside it.
constexpr int kPadFiles = 1500;
constexpr int kKillsPerCase = 12;
constexpr const char* kSecond = "2099-01-01_000000";

void pad(const fs::path& folder) {
  fs::create_directories(folder / "pad");
  for (int i = 0; i < kPadFiles; ++i)
    test::write_file(folder / "pad" / fmt::format("p{:04}", i), fmt::format("{:0>300}", i));
}

// Every file and folder below `dir`, each file with its size and a hash of its bytes (short to
// print on a failure); none when `dir` is absent.
Tree tree_of(const fs::path& dir) {
  Tree out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (const auto& [name, bytes] : test::snapshot_tree(dir))
    out.push_back(fmt::format("{} {} {:x}", name, bytes.size(), std::hash<std::string>{}(bytes)));
  return out;
}

// The names in a folder that are hidden (asides, temporary folders); none when it is absent.
std::vector<std::string> hidden_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with('.'))
      names.push_back(it->path().filename().string());
  return names;
}

// A delete_archive run through qv-dev, killed a random time after its first change to the
// folders it deletes (before that it has changed nothing in the location).
class KilledDelete {
 public:
  // `watched`: the folders whose entries the delete renames or removes, each folder below them
  // included.
  KilledDelete(const std::vector<fs::path>& watched, const std::string& id)
      : args_(json::Json{{"id", id}}.dump()) {
    watch_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    EXPECT_TRUE(watch_);
    auto add = [&](const fs::path& dir) {
      EXPECT_GE(::inotify_add_watch(watch_.get(), dir.c_str(), IN_MOVED_FROM | IN_DELETE), 0)
          << dir;
    };
    for (const fs::path& top : watched) {
      add(top);
      for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_directory() && !e.is_symlink()) add(e.path());
    }
    std::vector<char*> argv = {const_cast<char*>(QV_QV_DEV), const_cast<char*>("invoke"),
                               const_cast<char*>("delete_archive"), args_.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawn(&pid_, QV_QV_DEV, &fa, nullptr, argv.data(), environ);
    EXPECT_EQ(spawned, 0) << util::os_error_text(spawned);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned == 0) process_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  bool started() const { return static_cast<bool>(process_); }

  // Waits for the first change (true) or the end of the process (false).
  bool wait_for_first_change() {
    bool changed = wait_for_events();
    changed_at_ = Clock::now();
    return changed;
  }

  // Kills the process `after` its first change (it may have ended by then).
  void kill_after(std::chrono::microseconds after) {
    std::chrono::microseconds left =
        after - std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - changed_at_);
    if (left.count() > 0) ::usleep(static_cast<useconds_t>(left.count()));  // the kill point
    ::kill(pid_, SIGKILL);
    (void)finish();
  }

  // Lets the process end by itself, noting when it made its last change and what it renamed;
  // its exit status.
  int run_to_end() {
    alignas(inotify_event) char buffer[1 << 16];
    while (wait_for_events()) {
      ssize_t n = ::read(watch_.get(), buffer, sizeof buffer);
      if (n > 0) last_change_at_ = Clock::now();
      for (char* p = buffer; n > 0 && p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if ((event->mask & IN_MOVED_FROM) && event->len > 0) renamed_.emplace_back(event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
    return finish();
  }
  // From the first change to the last.
  Clock::duration deleting_time() const { return last_change_at_ - changed_at_; }
  // The names renamed, in the order of the renames.
  const std::vector<std::string>& renamed() const { return renamed_; }

 private:
  // Waits for events to read or for the end of the process; whether events wait.
  bool wait_for_events() {
    pollfd fds[2] = {{watch_.get(), POLLIN, 0}, {process_.get(), POLLIN, 0}};
    while (::poll(fds, 2, 120'000) < 0) {
    }
    return fds[0].revents & POLLIN;
  }
  int finish() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    return status;
  }

  std::string args_;
  pid_t pid_ = 0;
  util::UniqueFd watch_, process_;
  Clock::time_point changed_at_, last_change_at_;
  std::vector<std::string> renamed_;
};

// One location with the device DEV: its live backup and one or two snapshots, each padded, with
// pristine copies kept aside to put back before each delete and to compare with afterwards.
class Device {
 public:
  explicit Device(bool two_snapshots) : two_(two_snapshots) {
    fs::path live = loc_.root() / "DEV";
    test::run_fixture({"--scenario", "modern", "--udid", "DEV", "--out", live.string()});
    pad(live);
    auto built = create_archive_in_with_keys(live, snapshots(), "DEV", nullptr);
    EXPECT_TRUE(built) << built.error();
    if (!built) return;
    first_ = built->timestamp;
    pad(snapshots() / first_);
    if (two_snapshots) {
      // A second snapshot: the first under a later timestamp, its record saying so.
      fs::copy(snapshots() / first_, snapshots() / kSecond, fs::copy_options::recursive);
      ArchiveInfo info = *built;
      info.timestamp = kSecond;
      info.id = std::string("DEV@") + kSecond;
      info.created_ms += 1000;
      fs::remove(snapshots() / kSecond / "archive.json");
      test::write_file(snapshots() / kSecond / "archive.json",
                       backup::archive::write_indented(info));
    }
    for (const auto& ts : timestamps()) trees_[ts] = tree_of(snapshots() / ts);
    trees_["live"] = tree_of(live);
    copy(loc_.root() / "DEV", pristine_ / "DEV");
    copy(snapshots(), pristine_ / "snapshots");
  }

  bool ready() const { return !first_.empty(); }
  const fs::path& root() const { return loc_.root(); }
  fs::path snapshots() const { return loc_.root() / "archives" / "DEV"; }
  std::vector<std::string> timestamps() const {
    std::vector<std::string> all{first_};
    if (two_) all.push_back(kSecond);
    return all;
  }
  const Tree& tree(const std::string& which) const { return trees_.at(which); }

  void put_back() {
    fs::remove_all(loc_.root() / "DEV");
    fs::remove_all(snapshots());
    copy(pristine_ / "DEV", loc_.root() / "DEV");
    copy(pristine_ / "snapshots", snapshots());
  }

 private:
  static void copy(const fs::path& from, const fs::path& to) {
    auto r = test::run_process({"cp", "-a", from.string(), to.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  test::OneLocation loc_;
  test::TempDir pristine_;
  bool two_;
  std::string first_;
  std::map<std::string, Tree> trees_;
};

// What the listings show of DEV: the snapshot timestamps and whether the live backup is there.
struct Listed {
  std::set<std::string> snapshots;
  bool live = false;
};
Listed listed(const fs::path& root) {
  Listed out;
  for (const auto& a : list_archives_in(root)) {
    EXPECT_EQ(a.udid, "DEV");
    out.snapshots.insert(a.timestamp);
  }
  for (const auto& b : backup::list_known_backups_in(root)) {
    EXPECT_EQ(b.udid, "DEV");
    out.live = out.live || b.udid == "DEV";
  }
  return out;
}

// Checks one device after a killed delete of `deleted` and the start-up sweep; the number of
// snapshots and live backups checked.
int check_whole_or_gone(const Device& dev, const std::string& deleted) {
  int checked = 0;
  Listed shown = listed(dev.root());
  for (const auto& ts : dev.timestamps()) {
    SCOPED_TRACE(ts);
    fs::path folder = dev.snapshots() / ts;
    if (!fs::exists(fs::symlink_status(folder))) {
      EXPECT_EQ(ts, deleted) << "a snapshot that was not deleted is gone";
      EXPECT_FALSE(shown.snapshots.count(ts)) << "listed without its folder";
    } else {
      EXPECT_TRUE(shown.snapshots.count(ts)) << "a folder left that is not listed";
      EXPECT_EQ(tree_of(folder), dev.tree(ts)) << "a listed snapshot is not whole";
      auto verified = verify_archive_in("DEV@" + ts, nullptr);
      EXPECT_TRUE(verified && verified->ok && verified->has_baseline);
    }
    ++checked;
  }
  bool live = fs::exists(fs::symlink_status(dev.root() / "DEV"));
  EXPECT_EQ(shown.live, live);
  if (live) {
    EXPECT_EQ(tree_of(dev.root() / "DEV"), dev.tree("live")) << "the live backup is not whole";
  }
  // Once its last snapshot is gone, nothing of the device is left; while one remains, its
  // live backup may be gone only with the delete of the last one under way.
  if (shown.snapshots.empty()) {
    EXPECT_FALSE(live) << "a live backup outlived its last snapshot";
    EXPECT_FALSE(fs::exists(fs::symlink_status(dev.snapshots())));
  }
  if (dev.timestamps().size() == 2) {
    EXPECT_TRUE(live) << "deleting one of two took the live backup";
  }
  ++checked;
  for (const fs::path& dir : {dev.root(), dev.root() / "archives", dev.snapshots()})
    EXPECT_EQ(hidden_in(dir), std::vector<std::string>{}) << dir << " after the sweep";
  return checked;
}

// Whether the location is neither as it was before the delete of `deleted` nor as a whole
// delete leaves it.
bool cut_midway(const Device& dev, const std::string& deleted) {
  if (!hidden_in(dev.root()).empty() || !hidden_in(dev.snapshots()).empty()) return true;
  bool before = tree_of(dev.root() / "DEV") == dev.tree("live"), after = true;
  for (const auto& ts : dev.timestamps()) {
    bool whole = tree_of(dev.snapshots() / ts) == dev.tree(ts);
    before = before && whole;
    after =
        after && (ts == deleted ? !fs::exists(fs::symlink_status(dev.snapshots() / ts)) : whole);
  }
  after =
      after && (dev.timestamps().size() == 2 ? tree_of(dev.root() / "DEV") == dev.tree("live")
                                             : !fs::exists(fs::symlink_status(dev.root() / "DEV")));
  return !before && !after;
}

std::uint64_t series_seed() {
  if (const char* fixed = std::getenv("QV_DELETE_KILL_SEED"))
    return std::strtoull(fixed, nullptr, 10);
  return std::random_device{}();
}

// Both cases: one of two snapshots (the other and the live backup stay), and the device's last
// snapshot, which takes its live backup. Each delete runs once whole to time it, then is killed
// at random points from its first change to a quarter past its last.
TEST(ArchiveDeleteKill, AKilledDeleteLeavesEachFolderWholeOrGoneAfterTheNextStart) {
  const std::uint64_t seed = series_seed();
  SCOPED_TRACE(fmt::format("seed {} (QV_DELETE_KILL_SEED={} repeats the series)", seed, seed));
  std::mt19937_64 random(seed);
  int kills = 0, mid_delete = 0, states = 0;
  for (bool two : {true, false}) {
    SCOPED_TRACE(two ? "one of two snapshots" : "the last snapshot");
    Device dev(two);
    ASSERT_TRUE(dev.ready());
    const std::string deleted = two ? kSecond : dev.timestamps().front();
    const std::string id = "DEV@" + deleted;

    // Timed on a copy put back like those the kills meet: a freshly built folder is slower to
    // remove.
    dev.put_back();
    KilledDelete whole({dev.root()}, id);
    ASSERT_TRUE(whole.started());
    ASSERT_TRUE(whole.wait_for_first_change());
    int status = whole.run_to_end();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole.deleting_time());
    ASSERT_GT(span.count(), 0);
    // The live backup is renamed before its last snapshot: a kill between the two renames,
    // an instant that random kills hardly meet, leaves that snapshot listed, never the live
    // backup without it.
    const std::vector<std::string> order =
        two ? std::vector<std::string>{deleted} : std::vector<std::string>{"DEV", deleted};
    EXPECT_EQ(whole.renamed(), order);
    states += check_whole_or_gone(dev, deleted);
    std::uniform_int_distribution<int64_t> point(0, span.count() * 5 / 4);

    for (int round = 0; round < kKillsPerCase; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      dev.put_back();
      KilledDelete killed({dev.root()}, id);
      ASSERT_TRUE(killed.started());
      if (killed.wait_for_first_change()) {
        killed.kill_after(std::chrono::microseconds(point(random)));
      } else {
        ADD_FAILURE() << "the delete ended without a change";
        killed.kill_after({});
      }
      ++kills;
      // Before the sweep: what is left aside is not listed, and what is listed is whole.
      Listed shown = listed(dev.root());
      for (const auto& ts : shown.snapshots)
        EXPECT_EQ(tree_of(dev.snapshots() / ts), dev.tree(ts)) << ts << " listed, not whole";
      if (shown.live) {
        EXPECT_EQ(tree_of(dev.root() / "DEV"), dev.tree("live")) << "listed, not whole";
      }
      mid_delete += cut_midway(dev, deleted);

      clear_interrupted_builds();
      states += check_whole_or_gone(dev, deleted);
      if (HasFailure()) return;
    }
  }
  fmt::print("delete kill series, seed {}: {} kills, {} landed mid-delete, {} states checked\n",
             seed, kills, mid_delete, states);
  RecordProperty("kills", kills);
  RecordProperty("mid_delete", mid_delete);
  RecordProperty("states_checked", states);
}

}  // namespace
}  // namespace qv::archives
