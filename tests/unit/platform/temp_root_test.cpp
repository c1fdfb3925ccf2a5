/*
 * Checks the private temp folder below XDG_CACHE_HOME: its creation and permissions, the things
 * refused in its place, and the files and folders made inside it. The fixture points the variable
 * at a fresh folder before each test and restores it afterwards. root() spells out the expected
 * path by itself, so the tests can put something else there first.
 */
#include "platform/temp_root.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::platform {
namespace {
namespace fs = std::filesystem;

// lstat reads a link itself, not its target. The mask keeps the setuid, setgid and sticky bits, so
// a stray one fails the comparison too.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Points XDG_CACHE_HOME at a fresh folder for one test.
class TempRoot : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CACHE_HOME");
    if (old) saved_ = old;
    // Tells a variable that was unset from one that was empty, which saved_ alone cannot.
    had_ = old != nullptr;
    setenv("XDG_CACHE_HOME", (cache_ / "cache").c_str(), 1);
  }
  void TearDown() override {
    if (had_) setenv("XDG_CACHE_HOME", saved_.c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
  }
  fs::path root() const { return cache_ / "cache" / "com.quillvault.app" / "tmp"; }

  test::TempDir cache_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(TempRoot, IsCreatedPrivateAndNarrowedWhenLoose) {
  auto made = private_temp_root();
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, root());
  EXPECT_EQ(mode_of(root()), 0700u);
  ::chmod(root().c_str(), 0755);
  ASSERT_TRUE(private_temp_root().ok());
  EXPECT_EQ(mode_of(root()), 0700u);
}

TEST_F(TempRoot, RefusesLinksFilesAndForeignOwners) {
  // Only the parent is made, leaving the last name free for the link.
  fs::create_directories(root().parent_path());
  fs::create_directory(cache_ / "elsewhere");
  fs::create_directory_symlink(cache_ / "elsewhere", root());
  EXPECT_NE(private_temp_root().error().find("is a symbolic link"), std::string::npos);
  EXPECT_FALSE(create_private_file("report").ok());
  EXPECT_TRUE(fs::is_empty(cache_ / "elsewhere"));

  fs::remove(root());
  test::write_file(root(), "");
  EXPECT_NE(private_temp_root().error().find("is not a folder"), std::string::npos);

  // Giving a folder to another user needs root, so other accounts skip this part.
  if (::geteuid() == 0) {
    fs::remove(root());
    fs::create_directory(root());
    ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
    EXPECT_NE(private_temp_root().error().find("belongs to another user"), std::string::npos);
  }
}

TEST_F(TempRoot, CreatesUniquePrivateFilesAndFolders) {
  auto a = create_private_file("search-index", ".db");
  auto b = create_private_file("search-index", ".db");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path.parent_path(), root());
  EXPECT_EQ(a->path.extension(), ".db");
  EXPECT_EQ(mode_of(a->path), 0600u);
  // Writing through the descriptor and reading by path shows that both mean the same file.
  EXPECT_EQ(::write(a->fd.get(), "x", 1), 1);
  EXPECT_EQ(test::read_file(a->path), "x");

  auto d = create_private_dir("work");
  auto e = create_private_dir("work");
  ASSERT_TRUE(d.ok() && e.ok());
  EXPECT_NE(*d, *e);
  EXPECT_EQ(mode_of(*d), 0700u);
  EXPECT_TRUE(fs::is_empty(*d));

  EXPECT_FALSE(create_private_file("../escape").ok());
  EXPECT_FALSE(create_private_dir("a/b").ok());
}

}  // namespace
}  // namespace qv::platform
