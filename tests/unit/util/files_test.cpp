// Whole-file reads of untrusted paths (FIFOs, devices, caps), the JSON-file store, and the
// start-up sweep of temporary files left by killed writers.
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/atomic_file.h"
#include "util/json.h"
#include "util/json_store.h"

namespace qv::util {
namespace {
namespace fs = std::filesystem;

TEST(ReadFile, RefusesWhatIsNotARegularFileAtOnceAndCapsTheRest) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // nobody writes: a blocking read hangs
  fs::create_symlink("/dev/zero", dir / "zero");           // a blocking read never ends
  fs::create_directory(dir / "folder");
  for (auto [name, error] : {std::pair{"fifo", "Not a regular file"},
                             std::pair{"zero", "Not a regular file"},
                             std::pair{"folder", "Is a directory"}}) {
    auto r = read_file(dir / name, 1 << 20);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), error) << name;
  }
  test::write_file(dir / "ten", "0123456789");
  EXPECT_EQ(*read_file(dir / "ten", 10), "0123456789");
  EXPECT_EQ(*read_file(dir / "ten"), "0123456789");
  auto over = read_file(dir / "ten", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "File is too large (over 9 bytes)");
  EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory");
}

struct Counter {
  int value = 0;
};

JsonFormat<Counter> counter_format(bool keep_aside) {
  return {[](std::string_view text) -> Result<Counter> {
            auto doc = json::parse_strict(text);
            if (!doc || !doc->is_number_integer()) return fail("not a counter");
            return Counter{doc->get<int>()};
          },
          [](const Counter& c) { return std::to_string(c.value) + "\n"; }, 64, keep_aside,
          "counter"};
}

TEST(JsonFileStore, UpdatesUnderOneLockAndKeepsAnUnreadableFileAside) {
  test::TempDir dir;
  JsonFileStore<Counter> store(dir / "counter.json", counter_format(true));
  EXPECT_EQ(store.load_or_default().value, 0);  // missing file: the default record
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(store.update([](Counter& c) {
          ++c.value;
          return ok();
        }));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(test::read_file(dir / "counter.json"), "100\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "counter.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failed change saves nothing.
  auto refused = store.update([](Counter& c) -> Status<> {
    c.value = -1;
    return fail("no");
  });
  EXPECT_EQ(refused.error(), "no");
  EXPECT_EQ(test::read_file(dir / "counter.json"), "100\n");

  // Damaged, then too large: each goes aside under the next free name before the new record.
  test::write_file(dir / "counter.json", "{broken");
  ASSERT_TRUE(store.save(Counter{1}));
  test::write_file(dir / "counter.json", std::string(100, '7'));
  ASSERT_TRUE(store.save(Counter{2}));
  EXPECT_EQ(test::read_file(dir / "counter.json.unreadable"), "{broken");
  EXPECT_EQ(test::read_file(dir / "counter.json.unreadable-2"), std::string(100, '7'));
  EXPECT_EQ(store.read()->value, 2);

  // A record whose text the reader would refuse is never written: the file keeps the last one.
  auto small_format = counter_format(true);
  small_format.max_bytes = 4;
  JsonFileStore<Counter> small(dir / "counter.json", small_format);
  auto too_large = small.save(Counter{12345});  // "12345\n": 6 bytes
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "the counter file is too large to save");
  EXPECT_EQ(test::read_file(dir / "counter.json"), "2\n");
  EXPECT_EQ(small.read()->value, 2);

  // Without keep-aside a damaged file is replaced.
  JsonFileStore<Counter> cache(dir / "cache.json", counter_format(false));
  test::write_file(dir / "cache.json", "{broken");
  ASSERT_TRUE(cache.save(Counter{3}));
  EXPECT_FALSE(fs::exists(dir / "cache.json.unreadable"));
}

// A link at any level below the root: nothing is opened through it, and removing removes the
// link itself, never what it leads to (checked against the outside tree's listing and bytes).
TEST(Beneath, NoLinkBelowTheRootIsFollowedToOpenOrRemove) {
  struct Case {
    std::string link;  // the part of root/a/b/f that is a link to the outside
    std::string target;  // what it leads to, below outside/
    std::string remove;
  };
  for (const Case& c : {Case{"a", ".", "a/b"}, Case{"a", ".", "a"}, Case{"a/b", "b", "a"}, Case{"a/b/f", "f", "a"}}) {
    SCOPED_TRACE(c.link + " removing " + c.remove);
    test::TempDir dir;
    const fs::path root = dir / "root", outside = dir / "outside";
    fs::create_directories(root / "a/b");
    test::write_file(root / "a/b/f", "inside");
    fs::create_directories(outside / "b");
    test::write_file(outside / "b/f", "outside");
    test::write_file(outside / "f", "outside");
    const fs::path linked = root / c.link;
    fs::remove_all(linked);
    fs::create_symlink(outside / c.target, linked);
    const auto outside_tree = test::snapshot_tree(outside);

    EXPECT_FALSE(is_beneath_without_links(root, root / "a/b/f"));
    EXPECT_EQ(open_beneath(root, "a/b/f", O_RDONLY).ok(), false);
    EXPECT_EQ(is_beneath_without_links(root, root / "a"), c.link != "a");
    (void)remove_beneath(root, c.remove);
    EXPECT_EQ(test::snapshot_tree(outside), outside_tree);
  }
  // Without links: opens, and removes a whole tree; paths that are not plain parts are refused.
  test::TempDir dir;
  fs::create_directories(dir / "a/b");
  test::write_file(dir / "a/b/f", "x");
  EXPECT_TRUE(is_beneath_without_links(dir.path(), dir / "a/b/f", S_IFREG));
  EXPECT_FALSE(is_beneath_without_links(dir.path(), dir / "a/b/f", S_IFDIR));
  EXPECT_FALSE(is_beneath_without_links(dir / "a", dir / "a/../a/b/../../x"));
  for (const char* bad : {"", "/a", "a/../a", "a//b", "./a"}) EXPECT_FALSE(open_beneath(dir.path(), bad, O_RDONLY)) << bad;
  EXPECT_TRUE(remove_beneath(dir.path(), "a"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(remove_beneath(dir.path(), "gone/x"));
}

// Folders made below an open root, one level at a time: a root that is gone (never made again),
// a link or a file at any level, and paths that are not plain parts each fail and make nothing.
TEST(Beneath, MakesFoldersOneLevelAtATimeAndNeverTheRoot) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  EXPECT_FALSE(open_folder(root));
  fs::create_directories(root / "a");
  test::write_file(root / "a/kept", "x");
  test::write_file(root / "file", "x");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", root / "link");
  auto fd = open_folder(root);
  ASSERT_TRUE(fd) << fd.error();

  auto made = make_dirs_beneath(fd->get(), "a/b/c", 0700);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(still_names(made->get(), root / "a/b/c"));
  EXPECT_EQ(test::read_file(root / "a/kept"), "x");
  EXPECT_EQ(fs::status(root / "a/b").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(make_dirs_beneath(fd->get(), "a/b", 0700)) << "an existing folder is fine";

  struct Case {
    std::string relative;
    std::string error;
  };
  const auto before = test::snapshot_tree(dir.path());
  for (const Case& c :
       {Case{"link/x", "Too many levels of symbolic links"},
        Case{"link", "Too many levels of symbolic links"}, Case{"file/x", "Not a directory"},
        Case{"", "Invalid argument"}, Case{"/abs", "Invalid argument"},
        Case{"a/../x", "Invalid argument"}, Case{"a//x", "Invalid argument"}}) {
    auto r = make_dirs_beneath(fd->get(), c.relative, 0700);
    EXPECT_EQ(r ? "made" : r.error(), c.error) << c.relative;
  }
  EXPECT_EQ(test::snapshot_tree(dir.path()), before);

  // The root removed while open: nothing is made, neither it nor below it.
  fs::remove_all(root);
  auto gone = make_dirs_beneath(fd->get(), "archives/x", 0700);
  EXPECT_EQ(gone ? "made" : gone.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
}

// Only the folder that was opened counts: not one moved there, nor the path once it was removed or
// moved away. A link at the path to that folder counts, as the root's own path may be one.
TEST(Beneath, StillNamesOnlyTheFolderThatWasOpened) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  auto fd = open_folder(root);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_TRUE(still_names(fd->get(), root));
  fs::rename(root, dir / "moved");
  EXPECT_FALSE(still_names(fd->get(), root));
  fs::create_directories(root);  // an empty mount point left where the drive's folder was
  EXPECT_FALSE(still_names(fd->get(), root));
  fs::remove(root);
  fs::create_symlink(dir / "moved", root);
  EXPECT_TRUE(still_names(fd->get(), root));
  fs::remove(root);
  fs::remove(dir / "moved");
  EXPECT_FALSE(still_names(fd->get(), dir / "moved"));
}

TEST(AtomicTempFiles, SweepRemovesOnlyTheWritersOwnLeftovers) {
  test::TempDir dir;
  const std::vector<std::string> leftovers{".settings.json.tmp-0123456789abcdef",
                                           ".window-state.json.tmp-fedcba9876543210"};
  const std::vector<std::string> kept{"settings.json", ".settings.json.tmp-0123",
                                      ".settings.json.tmp-0123456789ABCDEF", "notes.tmp-0123456789abcdef",
                                      "x.tmp-0123456789abcdef"};
  for (const auto& name : leftovers) test::write_file(dir / name, "partial");
  for (const auto& name : kept) test::write_file(dir / name, "keep");
  fs::create_directory(dir / ".folder.tmp-0123456789abcdef");
  fs::create_symlink(dir / "settings.json", dir / ".link.json.tmp-0123456789abcdef");
  {
    // The pattern is the one the writer really uses.
    auto writer = AtomicFileWriter::open(dir / "archive-index.json");
    ASSERT_TRUE(writer);
    int temps = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      if (name.rfind(".archive-index.json.tmp-", 0) != 0) continue;
      EXPECT_TRUE(is_atomic_temp_name(name)) << name;
      ++temps;
    }
    EXPECT_EQ(temps, 1);
  }
  sweep_atomic_temp_files(dir.path());
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ".folder.tmp-0123456789abcdef"));
  EXPECT_TRUE(fs::is_symlink(dir / ".link.json.tmp-0123456789abcdef"));
}

TEST(AtomicTempFiles, RenameNoReplaceNeverOverwrites) {
  test::TempDir dir;
  test::write_file(dir / "a", "a");
  test::write_file(dir / "b", "b");
  auto refused = rename_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File exists");
  EXPECT_EQ(test::read_file(dir / "b"), "b");
  ASSERT_TRUE(rename_no_replace(dir / "a", dir / "c"));
  EXPECT_EQ(test::read_file(dir / "c"), "a");
}

}  // namespace
}  // namespace qv::util
