#include "util/atomic_file.h"

#include <csignal>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::util {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A child process that writes `target` through AtomicFileWriter without end; returns once it
// has written its first MiB, so the caller can look at the folder and then kill it.
pid_t start_endless_writer(const fs::path& target, Staging staging) {
  int started[2];
  if (pipe(started) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(started[0]);
    auto writer = AtomicFileWriter::open(target, 0600, staging);
    if (!writer) _exit(1);
    std::string chunk(1 << 20, 'n');
    if (!writer->append(chunk)) _exit(1);
    if (write(started[1], "s", 1) != 1) _exit(1);
    for (;;) {
      if (!writer->append(chunk)) _exit(1);
      usleep(10000);
    }
  }
  close(started[1]);
  char signal_byte = 0;
  bool began = child > 0 && read(started[0], &signal_byte, 1) == 1;
  close(started[0]);
  return began ? child : -1;
}

// Kills the child with SIGKILL and reaps it; whether it ended by that signal.
bool kill_and_reap(pid_t child) {
  kill(child, SIGKILL);
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFSIGNALED(status);
}

TEST(AtomicFile, ReplacesContentAndSetsTheMode) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "settings.json", "old").ok());
  ASSERT_TRUE(write_file_atomic(dir / "settings.json", "new", 0640).ok());
  EXPECT_EQ(test::read_file(dir / "settings.json"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFile, FailureLeavesNoTemporaryFileAndTheOldContent) {
  test::TempDir dir;
  fs::create_directory(dir / "occupied");
  test::write_file(dir / "occupied" / "inside", "keep");
  auto onto_folder = write_file_atomic(dir / "occupied", "x");
  EXPECT_FALSE(onto_folder.ok());
  EXPECT_EQ(test::read_file(dir / "occupied" / "inside"), "keep");

  EXPECT_EQ(write_file_atomic(dir / "missing" / "f", "x").error(), "No such file or directory");
  {
    auto writer = AtomicFileWriter::open(dir / "abandoned");
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->append("half").ok());
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});
}

// A writer killed midway must leave the old file whole; what remains beside it is a hidden
// temporary file that nobody reads as the target.
TEST(AtomicFile, KilledWriterLeavesTheOldFileIntact) {
  test::TempDir dir;
  const fs::path target = dir / "archive-index.json";
  test::write_file(target, "previous content");
  pid_t child = start_endless_writer(target, Staging::Named);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(kill_and_reap(child));

  EXPECT_EQ(test::read_file(target), "previous content");
  for (const auto& name : names_in(dir.path())) {
    if (name == "archive-index.json") continue;
    EXPECT_EQ(name.rfind(".archive-index.json.tmp-", 0), 0u) << name;
  }
}

// An export into the user's folder: while written, and after a kill -9, the folder shows
// nothing but what stood there before; a commit publishes whole bytes with the asked mode.
TEST(AtomicFile, UnnamedStagingLeavesNothingVisibleUntilCommitted) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
  };
  for (const Case& c : {Case{"new.zip", std::nullopt}, Case{"old.zip", std::string("previous")}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path target = dir / c.name;
    if (c.before) test::write_file(target, *c.before);
    const std::vector<std::string> listed = names_in(dir.path());

    pid_t child = start_endless_writer(target, Staging::Unnamed);
    ASSERT_GT(child, 0);
    EXPECT_EQ(names_in(dir.path()), listed) << "while the export is written";
    ASSERT_TRUE(kill_and_reap(child));
    EXPECT_EQ(names_in(dir.path()), listed) << "after the kill";
    if (c.before) {
      EXPECT_EQ(test::read_file(target), *c.before);
    }

    {
      auto abandoned = AtomicFileWriter::open(target, 0600, Staging::Unnamed);
      ASSERT_TRUE(abandoned.ok());
      ASSERT_TRUE(abandoned->append("half").ok());
    }
    EXPECT_EQ(names_in(dir.path()), listed) << "after an abandoned write";

    ASSERT_TRUE(write_file_atomic(target, "complete", 0640, Staging::Unnamed).ok());
    EXPECT_EQ(test::read_file(target), "complete");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{c.name});
  }
}

// A name that takes all of the file system's 255 bytes (an export named after a long title)
// is written new and written again, by both stagings; the hidden name beside it fits too, and
// is still known for what it is when a kill leaves it.
TEST(AtomicFile, NamesOfTwoHundredFiftyFiveBytesAreWrittenReplacedAndSwept) {
  std::string japanese, emoji;
  for (int i = 0; i < 85; ++i) japanese += "日";
  for (int i = 0; i < 63; ++i) emoji += "😀";
  for (const std::string& name : {std::string(251, 'x') + ".csv", japanese, emoji + "txt"}) {
    ASSERT_EQ(name.size(), 255u);
    for (Staging staging : {Staging::Named, Staging::Unnamed}) {
      SCOPED_TRACE(name + (staging == Staging::Named ? " named" : " unnamed"));
      test::TempDir dir;
      for (const char* bytes : {"first", "second"}) {
        auto written = write_file_atomic(dir / name, bytes, 0600, staging);
        ASSERT_TRUE(written.ok()) << written.error();
        EXPECT_EQ(test::read_file(dir / name), bytes);
      }
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    }
    test::TempDir dir;
    pid_t child = start_endless_writer(dir / name, Staging::Named);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(kill_and_reap(child));
    EXPECT_EQ(names_in(dir.path()).size(), 1u) << "the killed writer's file";
    sweep_atomic_temp_files(dir.path());
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
}

TEST(AtomicFile, LockForKeepsLoadChangeSaveCyclesWhole) {
  test::TempDir dir;
  const fs::path counter = dir / "counter";
  EXPECT_EQ(&lock_for(counter), &lock_for(dir.path() / "." / "x" / ".." / "counter"));
  EXPECT_NE(&lock_for(counter), &lock_for(dir / "other"));

  ASSERT_TRUE(write_file_atomic(counter, "0").ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::lock_guard guard(lock_for(counter));
        int value = std::stoi(test::read_file(counter));
        ASSERT_TRUE(write_file_atomic(counter, std::to_string(value + 1)).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(test::read_file(counter), "200");
}

}  // namespace
}  // namespace qv::util
