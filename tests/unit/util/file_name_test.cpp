// fit_file_name against outside measures: the file system itself taking the name, ICU's own
// UTF-8 decoder finding it well formed, and cuts worked out by hand in bytes.
#include "util/file_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include "support/test_support.h"

namespace qv::util {
namespace {

std::string times(std::size_t n, std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

bool well_formed_utf8(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

// Creates the file and removes it again, so the file system says whether it takes the name:
// 0, or the errno.
int create_in(const test::TempDir& dir, const std::string& name) {
  auto path = dir.path() / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(path.c_str());
  return 0;
}

const std::string kJa = "日";                          // 3 bytes
const std::string kFamily = "👨\u200d👩\u200d👧\u200d👦";  // 25 bytes, one cluster
const std::string kFlag = "🇯🇵";                        // 8 bytes, one cluster
const std::string kBeh = "\u0628\u0650";               // Arabic beh with kasra, 4 bytes
const std::string kShalom = "שָׁלוֹם";

TEST(FitFileName, CutsTheBaseAtAClusterAndKeepsTheSuffix) {
  struct Case {
    const char* what;
    std::string base;
    std::string suffix;
    std::string want;
  };
  const Case cases[] = {
      {"ASCII that fits", "Anna Berg", ".csv", "Anna Berg.csv"},
      {"exactly 255 bytes", std::string(251, 'x'), ".csv", std::string(251, 'x') + ".csv"},
      {"one byte over", std::string(252, 'x'), ".csv", std::string(251, 'x') + ".csv"},
      {"long ASCII, no suffix", std::string(400, 'x'), "", std::string(255, 'x')},
      // 251 bytes of room hold 83 characters of 3 bytes.
      {"200 Japanese characters", times(200, kJa), ".txt", times(83, kJa) + ".txt"},
      {"with the counter", times(200, kJa), " (2).csv", times(82, kJa) + " (2).csv"},
      {"the verified export's name", times(200, kJa), " - Verified Export.zip",
       times(77, kJa) + " - Verified Export.zip"},
      // A code point cut would keep "👨‍👩" (251 bytes) or one regional indicator.
      {"a family emoji at the cut", std::string(240, 'a') + kFamily, ".txt",
       std::string(240, 'a') + ".txt"},
      {"a flag at the cut", std::string(245, 'a') + kFlag + "b", ".txt",
       std::string(245, 'a') + ".txt"},
      {"a flag that fits before the cut", std::string(243, 'a') + kFlag + "bcd", ".txt",
       std::string(243, 'a') + kFlag + ".txt"},
      {"Arabic with its vowel mark", std::string(249, 'a') + kBeh, ".txt",
       std::string(249, 'a') + ".txt"},
      {"a 4-byte emoji at the cut", std::string(250, 'a') + "😀", ".csv",
       std::string(250, 'a') + ".csv"},
      // One cluster longer than the room: cut inside it, after a whole code point.
      {"one endless cluster", "e" + times(300, "\u0301"), ".txt",
       "e" + times(125, "\u0301") + ".txt"},
      // Words of 15 bytes with the space: 16 fill 240 of the 251, then shin with its marks (6) and
      // lamed (2) fit, vav with holam (4) does not.
      {"Hebrew with its marks", times(40, kShalom + " "), ".txt",
       times(16, kShalom + " ") + "\u05e9\u05b8\u05c1\u05dc.txt"},
      {"a suffix longer than the limit", "name", "." + std::string(300, 's'),
       "name." + std::string(250, 's')},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = fit_file_name(c.base, c.suffix);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 255u);
    EXPECT_TRUE(well_formed_utf8(got));
    int created = create_in(dir, got);
    EXPECT_EQ(created, 0) << std::strerror(created);
  }
}

TEST(FitFileName, AnyCutFitsIsWellFormedAndEndsInTheSuffix) {
  // Each one grapheme cluster: Hebrew shin with its two marks among them.
  const std::vector<std::string> pieces = {"a", kJa, kFamily,  kFlag, kBeh, "\u05e9\u05b8\u05c1",
                                           "é", "😀", "e\u0301"};
  const std::vector<std::string> suffixes = {"", ".pdf", " (12).csv", " - Verified Export.zip"};
  test::TempDir dir;
  // Every piece at every offset around the cut: a run of ASCII of each length before it.
  for (const auto& piece : pieces) {
    for (const auto& suffix : suffixes) {
      for (std::size_t lead = 200; lead <= 255; ++lead) {
        std::string base = std::string(lead, 'x') + times(8, piece);
        std::string got = fit_file_name(base, suffix);
        SCOPED_TRACE(testing::PrintToString(got));
        if (base.size() + suffix.size() <= 255) {
          ASSERT_EQ(got, base + suffix);
          continue;
        }
        ASSERT_LE(got.size(), 255u);
        ASSERT_TRUE(well_formed_utf8(got));
        ASSERT_EQ(got.substr(got.size() - suffix.size()), suffix);
        std::string kept = got.substr(0, got.size() - suffix.size());
        ASSERT_EQ(base.compare(0, kept.size(), kept), 0) << "a prefix of the base";
        if (kept.size() < lead) {
          ASSERT_EQ(kept.size(), 255 - suffix.size()) << "cut in the ASCII run";
        } else {
          ASSERT_EQ((kept.size() - lead) % piece.size(), 0u) << "whole clusters only";
        }
        ASSERT_GT(kept.size() + piece.size() + suffix.size(), 255u) << "no room left for one more";
        ASSERT_EQ(create_in(dir, got), 0);
      }
    }
  }
}

TEST(FitFileName, NamesThatFitAreUntouchedEvenWhenIllFormed) {
  const std::string ill = "caf\xc3 \xff\xfe";
  EXPECT_EQ(fit_file_name(ill, ".txt"), ill + ".txt");
  std::string cut = fit_file_name(std::string(250, 'x') + "\xff\xfe\xfd\xfc", ".txt");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.substr(cut.size() - 4), ".txt");
}

}  // namespace
}  // namespace qv::util
