// save_text_file writes exactly the bytes it was given, and says why when it cannot.
#include "export/text_file.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;

TEST(SaveTextFile, WritesExactlyTheGivenBytes) {
  test::TempDir dir;
  fs::path out = dir / "chat.csv";
  test::write_file(out, std::string(10000, 'o'));  // longer than every case: truncated each time
  for (const std::string& contents :
       {std::string("Date,From,Text\r\n2024-01-01,Anna,\"hi, there\"\n"),
        std::string("\xef\xbb\xbfkept as given"), std::string("a\0b\n", 4),
        std::string("caf\xc3\xa9 \xf0\x9f\x91\xaa\r\r\n"), std::string()}) {
    auto saved = save_text_file(out.string(), contents);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(test::read_file(out), contents);
  }
  EXPECT_EQ(fs::file_size(out), 0u) << "empty contents leave an empty file";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file left beside it";
}

TEST(SaveTextFile, FailuresCarryTheSystemsText) {
  test::TempDir dir;
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "missing" / "x.txt", "Couldn't save the file: No such file or directory"},
      {dir / "folder", "Couldn't save the file: Is a directory"},
  };
  for (const auto& c : cases) {
    auto saved = save_text_file(c.path.string(), "text");
    ASSERT_FALSE(saved.ok()) << c.path;
    EXPECT_EQ(saved.error(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

// The page proposes names of at most 255 bytes; one the user typed longer is theirs and is
// refused as it stands, never written under another name.
TEST(SaveTextFile, TakesNamesUpToTheFileSystemsLimitAndRenamesNone) {
  test::TempDir dir;
  std::string title;
  for (int i = 0; i < 83; ++i) title += "日";
  const fs::path longest = dir / (title + ".csv");  // 253 bytes
  for (const char* contents : {"first export", "the same export again"}) {
    auto saved = save_text_file(longest.string(), contents);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(test::read_file(longest), contents);
  }
  auto too_long = save_text_file((dir / (title + "日.csv")).string(), "x");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "Couldn't save the file: File name too long");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qv::export_
