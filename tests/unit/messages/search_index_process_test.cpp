// The search index across threads and processes: one build for many askers, a build killed
// midway, and the warm-up command answering before its build has run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "messages/search/index.h"
#include "messages/search/index_cleanup.h"
#include "messages/sms_db.h"
#include "support/test_support.h"
#include "unit/messages/sms_builder.h"
#include "util/json.h"

// Declared by hand because POSIX leaves that to the program; QvDev copies this list so that its
// child starts with the test's own variables.
extern char** environ;

namespace qv::messages::search_index {
namespace {

namespace fs = std::filesystem;
using test_sms::ScratchBackup;
using test_sms::SmsBuilder;

// Names the scratch backup's folder and is also the udid sent to the child, so both processes work
// on one backup and so on one index path.
constexpr const char* kUdid = "00008110-SEARCHINDEX01";

// Fills a new sms.db with rows 1 to `count`, where ROWID and number agree: row 299999 reads
// "numbered message 299999 of the long list". The words after the number let a search for "message
// 299999 of" pin one row.
void write_numbered(const fs::path& sms, std::int64_t count) {
  SmsBuilder db(sms);
  auto chat = db.chat(45, {db.handle("+15550001")});
  // One recursive statement keeps hundreds of thousands of rows quick to write. The first SELECT
  // yields 1 unconditionally, so a count of 0 would still write one message.
  db.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count) +
         ") INSERT INTO message (guid, text, date) SELECT 'g' || i, 'numbered message ' || i || "
         "' of the long list', i FROM n");
  // Files whatever the message table holds, which is right only because the insert above is the
  // one source of rows.
  db.run("INSERT INTO chat_message_join (chat_id, message_id) SELECT " + std::to_string(chat) +
         ", ROWID FROM message");
}

// qv-dev started in the background with the sandbox's environment, its stdin and stdout piped.
class QvDev {
 public:
  QvDev(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2];
    // O_CLOEXEC keeps the original pipe ends out of the child. Were the child to inherit the write
    // end of its own stdin, it would never see end of file there.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the new descriptor, so 0 and 1 stay open in the child while the
    // originals close.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv{QV_QV_DEV};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp;
    for (char** e = environ; *e; ++e) envp.emplace_back(*e);
    envp.insert(envp.end(), env.begin(), env.end());
    // The result points into the strings of `v`, so both vectors must stay alive and unresized
    // until posix_spawn returns. The closing nullptr is how argv and envp mark their end.
    auto pointers = [](std::vector<std::string>& v) {
      std::vector<char*> p;
      for (auto& s : v) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    auto argv_p = pointers(argv), envp_p = pointers(envp);
    EXPECT_EQ(posix_spawn(&pid_, argv_p[0], &actions, nullptr, argv_p.data(), envp_p.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // The order matters: closing stdin lets a child that reads to end of file finish, and closing
  // stdout keeps it from blocking on a full pipe; only then is it reaped. After an explicit
  // wait(), pid_ is -1 and the last step is skipped.
  ~QvDev() {
    close_stdin();
    ::close(stdout_);
    if (pid_ > 0) wait();
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    // A partial write counts as a failure. The command lines are far smaller than a pipe's buffer,
    // so one call takes the whole line.
    EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_stdin() {
    // Marking the descriptor as -1 lets the destructor call this again without closing a number
    // that may since belong to another file.
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Reads a byte at a time so that nothing beyond the newline is taken from the pipe and lost to
  // the next call. End of file ends the line too, so a child that has gone yields "" or a partial
  // line.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Sends the signal and returns at once; wait() must follow before the child is known to be dead.
  // The global function needs its :: because the method hides it.
  void kill() { ::kill(pid_, SIGKILL); }
  // The wait status.
  int wait() {
    // The raw status is 0 only for a normal exit with code 0, so comparing it with 0 rules out
    // both an error code and a death by signal.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Forgets the reaped pid, which the system may give to another process.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// Waits (up to a minute) for a temporary index file to appear in `dir`; its name, or "".
std::string wait_for_temporary(const fs::path& dir) {
  for (int i = 0; i < 60000; ++i) {
    // With an error code the iterator does not throw: a folder that cannot be listed looks empty
    // and is tried again a millisecond later.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      // Part files match as well, so the name returned need not pass is_index_temporary.
      if (name.find(".tmp-") != std::string::npos) return name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "";
}

// "{stem}.tmp-{pid}-{n}", the file an index is built in (its part files carry one more "-{k}").
bool is_index_temporary(const std::string& name) {
  // Counting starts at ".tmp-", so hyphens in the stem do not matter: "a-b.tmp-12-3" has two from
  // there and is an index, "a-b.tmp-12-3-0" has three and is a part.
  auto at = name.find(".tmp-");
  if (at == std::string::npos) return false;
  return std::count(name.begin() + static_cast<std::ptrdiff_t>(at), name.end(), '-') == 2;
}

// Counts, from an inotify descriptor, the index builds begun and the files renamed in.
struct FolderEvents {
  int created_temporary = 0;
  int renamed_in = 0;
};

// Reads until nothing is queued, which needs a descriptor opened with IN_NONBLOCK; a blocking one
// would hang here. The counts start from zero on each call, so a second call reports only what
// happened since the first.
FolderEvents drain_events(int fd) {
  FolderEvents events;
  // The records are read in place through an inotify_event pointer, hence the alignment. The
  // kernel hands out whole records, so none is split between two reads.
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return events;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      // The name is padded with NULs up to `len`, and building the string from a C string drops
      // the padding. With `len` at 0 there is no name to read.
      std::string name = event->len ? event->name : "";
      if ((event->mask & IN_CREATE) && is_index_temporary(name))
        ++events.created_temporary;
      // A finished index arrives by rename, so this event marks a completed build; the ".db"
      // ending leaves out other files moved in.
      if ((event->mask & IN_MOVED_TO) && name.ends_with(".db")) ++events.renamed_in;
      // Records vary in length: the fixed header, then `len` bytes of padded name.
      p += sizeof(inotify_event) + event->len;
    }
  }
}

// The members are initialised in the order written and depend on it: `root` needs the sandbox's
// home, and `scratch` needs `root`. Both this process and the child then meet the same backup,
// settings and index folder.
struct SearchIndexProcessTest : ::testing::Test {
  test::Sandbox sandbox;
  fs::path root = sandbox.home() / "Quillvault Backups";
  ScratchBackup scratch{root / kUdid};
  fs::path index_dir;

  void SetUp() override {
    json::Json settings = json::Json::object();
    settings["locations"] = json::Json::array({root.string()});
    settings["default_location"] = root.string();
    fs::create_directories(sandbox.app_config());
    // The child receives only a udid, so it learns from these settings which folder holds the
    // backup.
    test::write_file(sandbox.app_config() / "settings.json", json::dump_pretty(settings));
    // Sets the minimum number of messages to 0 for calls made in this process, so message counts
    // do not decide whether an index is wanted; child_env() does the same for the child.
    setenv("QUILLVAULT_FTS_MIN", "0", 1);
    auto dir = search_index_dir();
    ASSERT_TRUE(dir) << dir.error();
    index_dir = *dir;
    // Made ahead of any build because inotify_add_watch needs a folder that exists.
    fs::create_directories(index_dir);
  }
  void TearDown() override { unsetenv("QUILLVAULT_FTS_MIN"); }

  std::vector<std::string> child_env() const {
    auto env = sandbox.env();
    env.push_back("QUILLVAULT_FTS_MIN=0");
    return env;
  }
  std::string prewarm_args() const {
    return "{\"udid\":\"" + std::string(kUdid) + "\"}";
  }
  // Works the path out afresh at each call. A failure gives an empty path, which makes a
  // comparison fail instead of dereferencing an error.
  fs::path index() const {
    auto path = index_path(scratch.open(), scratch.sms());
    return path ? *path : fs::path();
  }
  // Opens its own backup and connection on each call, so the threads that use it share no SQLite
  // handle. The result has three outcomes: an error, an empty optional when no index is wanted, or
  // the path of a ready index.
  Result<std::optional<fs::path>> ready() const {
    auto backup = scratch.open();
    auto db = messages::sms_connection(backup);
    if (!db) return fail(db.error());
    return ensure_ready(backup, *db);
  }
  void ask_from_eight_threads() {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([this] {
        // The first two tests guard the dereferences of the third, and the message after << is
        // evaluated only on failure.
        auto path = ready();
        EXPECT_TRUE(path && *path && **path == index()) << (path ? "" : path.error());
      });
    }
    // Joining all eight before returning makes the build counter and the folder events final for
    // the caller.
    for (auto& t : threads) t.join();
  }
};

TEST_F(SearchIndexProcessTest, EightThreadsAndASecondProcessBuildOnce) {
  // Enough rows to keep the child's build going while the threads arrive.
  write_numbered(scratch.sms(), 150000);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch reports only what happens after it is added, so it has to precede the child's start.
  ASSERT_GE(inotify_add_watch(watch, index_dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  std::uint64_t builds = builds_started();

  // The other process builds first; the threads come while it holds the index.
  {
    QvDev other({"invoke", "prewarm_search_index", prewarm_args()}, child_env());
    // Seeing the temporary file proves that the child is already building; without this wait the
    // threads might get there first and build themselves.
    ASSERT_NE(wait_for_temporary(index_dir), "");
    ask_from_eight_threads();
    EXPECT_EQ(other.wait(), 0);
  }
  FolderEvents first = drain_events(watch);
  EXPECT_EQ(first.created_temporary, 1);
  EXPECT_EQ(first.renamed_in, 1);
  // The counter covers this process alone: the child's build does not raise it, so an unchanged
  // value means that the eight threads waited and then used the child's index.
  EXPECT_EQ(builds_started(), builds);

  // The threads alone, on a changed sms.db, then the other process: one more build.
  scratch.age(10);
  ask_from_eight_threads();
  {
    QvDev other({"invoke", "prewarm_search_index", prewarm_args()}, child_env());
    EXPECT_EQ(other.wait(), 0);
  }
  FolderEvents second = drain_events(watch);
  // One creation for nine askers: a single thread built, the other seven took its result, and the
  // child found the index current.
  EXPECT_EQ(second.created_temporary, 1);
  EXPECT_EQ(second.renamed_in, 1);
  EXPECT_EQ(builds_started(), builds + 1);
  ::close(watch);
}

TEST_F(SearchIndexProcessTest, BuildKilledMidwayLeavesATemporaryFileNeverUsed) {
  // Twice the rows of the test above, to leave time for the kill to land before the build ends.
  write_numbered(scratch.sms(), 300000);
  std::string leftover;
  {
    QvDev other({"invoke", "prewarm_search_index", prewarm_args()}, child_env());
    leftover = wait_for_temporary(index_dir);
    ASSERT_NE(leftover, "");
    other.kill();
    int status = other.wait();
    // Tells a death by signal from an exit that beat it, in which case the rest of the test would
    // prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  ASSERT_FALSE(fs::exists(index())) << "the build finished before it was killed";
  struct stat killed {};
  // Keeps the leftover's inode number for comparison. As that file stays on disk, its number
  // cannot be reused by the new index.
  ASSERT_EQ(::stat((index_dir / leftover).c_str(), &killed), 0);

  std::uint64_t builds = builds_started();
  auto path = ready();
  ASSERT_TRUE(path && *path) << (path ? "no index" : path.error());
  // The build goes ahead here because a flock ends with the process that held it, so the killed
  // child leaves nothing to wait for.
  EXPECT_EQ(builds_started(), builds + 1);
  struct stat built {};
  ASSERT_EQ(::stat(index().c_str(), &built), 0);
  EXPECT_NE(built.st_ino, killed.st_ino);
  auto backup = scratch.open();
  auto db = messages::sms_connection(backup);
  ASSERT_TRUE(db);
  auto ids = candidates(backup, *db, "message 299999 of");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::int64_t>{299999});
  EXPECT_TRUE(fs::exists(index_dir / leftover));  // left for the clean-up at start-up

  // Removes the whole folder, the leftover and the good index with it.
  clear_search_indexes();
  EXPECT_FALSE(fs::exists(index_dir));
}

TEST_F(SearchIndexProcessTest, WarmUpAnswersNullBeforeItsBuildRuns) {
  write_numbered(scratch.sms(), 1000);
  // The lock file sits next to the index and shares its stem.
  fs::path lock = index();
  lock.replace_extension("lock");
  int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // flock belongs to the open file, not to the path, so the child's own open of the same file has
  // to wait. It is taken before the child starts, which rules out a build that slips in first.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // the build cannot start while this is held

  QvDev session({"session"}, child_env());
  session.send("{\"cmd\":\"prewarm_search_index\",\"args\":" + prewarm_args() + "}");
  // An unknown device gets the same null, so the answer tells only that the command was accepted,
  // not that an index will come.
  session.send("{\"cmd\":\"prewarm_search_index\",\"args\":{\"udid\":\"no-such-device\"}}");
  EXPECT_EQ(session.read_line(), "{\"ok\":true,\"value\":null}");
  EXPECT_EQ(session.read_line(), "{\"ok\":true,\"value\":null}");
  EXPECT_FALSE(fs::exists(index()));

  ::close(held);
  // The lock is released and stdin closed before wait(): a child still blocked on the lock, or
  // still expecting commands, would never exit.
  session.close_stdin();
  EXPECT_EQ(session.wait(), 0);
  EXPECT_TRUE(fs::exists(index()));  // the work ran to its end before the process exited
}

}  // namespace
}  // namespace qv::messages::search_index
