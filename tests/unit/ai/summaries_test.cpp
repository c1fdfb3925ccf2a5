// The saved-summaries files on their own: the plain and sealed forms (Python's AES-GCM as the
// oracle), damaged files, the unreadable file kept aside, and a writer killed mid-save.
#include "ai/summaries.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::ai {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Key bytes climb by 7 from the seed and keep their low eight bits: seed 3 gives 3, 10, 17 and so
// on. Two different seeds differ in every byte.
qvl::Key256 test_key(uint8_t seed) {
  qvl::Key256 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 7);
  return key;
}

// Turns raw bytes into text that can travel as a process argument, which a zero byte would cut
// short. The loop variable is unsigned so that a byte such as 0xAF indexes digits 10 and 15 and
// gives "af"; a negative char would index before the table.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Must stay in step with kSampleJson. The records hold a multi-byte dash, quotes that need
// escaping, an empty text, and a negative id and time.
std::vector<PersistedSummary> sample() {
  return {{1, "Plans for June \xE2\x80\x94 \"the trip\"", "Cloud", true, 1718000000000},
          {-2, "", "Local", false, -5}};
}

const char* kSampleJson =
    R"([{"chat_id":1,"text":"Plans for June — \"the trip\"","engine_label":"Cloud","cloud":true,)"
    R"("generated_at":1718000000000},{"chat_id":-2,"text":"","engine_label":"Local","cloud":false,"generated_at":-5}])";

TEST(SummaryFiles, PlainFileIsTheCompactArrayAndDamageReadsEmpty) {
  TempDir dir;
  ASSERT_TRUE(summaries_write(dir.path(), std::nullopt, sample()).ok());
  EXPECT_EQ(read_file(dir / kPlainSummariesFile), kSampleJson);
  EXPECT_FALSE(fs::exists(dir / kSealedSummariesFile));
  EXPECT_EQ(summaries_read(dir.path(), std::nullopt), sample());
  // The mask drops the special mode bits and the comparison is exact, so a file that group or
  // others could read fails here.
  EXPECT_EQ((fs::status(dir / kPlainSummariesFile).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    std::string text;
    std::size_t records;
  };
  // An unknown member and trailing white space are accepted. A missing member, a repeated one, a
  // wrong type, text after the array, a top-level object or an empty file each give no records.
  std::vector<Case> cases = {
      {R"([{"chat_id":3,"text":"t","engine_label":"e","cloud":true,"generated_at":1,"extra":[1]}])" " \t\r\n", 1},
      {R"([{"chat_id":3,"text":"t","engine_label":"e","generated_at":1}])", 0},
      {R"([{"chat_id":3,"chat_id":4,"text":"t","engine_label":"e","cloud":true,"generated_at":1}])", 0},
      {R"([{"chat_id":"3","text":"t","engine_label":"e","cloud":true,"generated_at":1}])", 0},
      {R"([] x)", 0},
      {R"({"chat_id":3})", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    // Written directly, past summaries_write, so the reader alone is under test.
    write_file(dir / kPlainSummariesFile, c.text);
    EXPECT_EQ(summaries_read(dir.path(), std::nullopt).size(), c.records) << c.text;
  }
  // An empty list removes the file; removing what is not there succeeds.
  ASSERT_TRUE(summaries_write(dir.path(), std::nullopt, {}).ok());
  EXPECT_FALSE(fs::exists(dir / kPlainSummariesFile));
  EXPECT_TRUE(summaries_write(dir.path(), std::nullopt, {}).ok());
}

TEST(SummaryFiles, SealedFileOpensWithPythonsAesGcmAndOnlyWithItsKey) {
  TempDir dir;
  const qvl::Key256 key = test_key(3);
  ASSERT_TRUE(summaries_write(dir.path(), key, sample()).ok());
  const std::string first = read_file(dir / kSealedSummariesFile);
  EXPECT_FALSE(fs::exists(dir / kPlainSummariesFile));
  // The 28 extra bytes are a 12-byte nonce and a 16-byte tag; GCM ciphertext is as long as its
  // plaintext.
  ASSERT_EQ(first.size(), std::string(kSampleJson).size() + 28);
  EXPECT_EQ(first.find("Plans"), std::string::npos);

  // Pins the file layout: nonce first, then ciphertext with the tag at its end, and no associated
  // data. decrypt raises when the tag does not match, which shows up as a nonzero exit code. The
  // machine needs Python at this path with the cryptography package.
  auto r = test::run_process(
      {"/usr/bin/python3", "-c",
       "import sys; from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
       "key, blob = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])\n"
       "sys.stdout.buffer.write(AESGCM(key).decrypt(blob[:12], blob[12:], None))",
       hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())), hex(first)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kSampleJson);

  // A fresh nonce every write; both files read back.
  EXPECT_EQ(summaries_read(dir.path(), key), sample());
  ASSERT_TRUE(summaries_write(dir.path(), key, sample()).ok());
  const std::string second = read_file(dir / kSealedSummariesFile);
  // The same list was saved twice under the same key, so these prefixes can differ only if the
  // nonce does. Repeating a nonce under one key breaks GCM's guarantees.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_EQ(summaries_read(dir.path(), key), sample());

  EXPECT_TRUE(summaries_read(dir.path(), test_key(4)).empty());
  EXPECT_TRUE(summaries_read(dir.path(), std::nullopt).empty());  // the plain file is the other one
  // Cut lengths around the layout's edges: the tag short by one byte, 27 bytes where nonce and tag
  // need 28, 11 where the nonce needs 12, and nothing at all.
  std::vector<std::string> damaged = {first.substr(0, first.size() - 1), first.substr(0, 27),
                                      first.substr(0, 11), ""};
  // One flipped bit in the nonce's first and last bytes, in the first ciphertext byte and in the
  // last tag byte.
  for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, first.size() - 1}) {
    std::string flipped = first;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x40);
    damaged.push_back(flipped);
  }
  for (const auto& bytes : damaged) {
    write_file(dir / kSealedSummariesFile, bytes);
    EXPECT_TRUE(summaries_read(dir.path(), key).empty()) << bytes.size();
  }
}

TEST(SummaryFiles, UnreadableFileIsKeptAsideNotOverwritten) {
  TempDir dir;
  const qvl::Key256 key = test_key(9);
  // These 36 bytes are longer than nonce and tag together, so length alone does not mark the file
  // as damaged.
  write_file(dir / kSealedSummariesFile, "sealed under another key, or damaged");
  ASSERT_TRUE(summaries_write(dir.path(), key, sample()).ok());
  EXPECT_EQ(read_file(dir / "ai-summaries.enc.unreadable"), "sealed under another key, or damaged");
  EXPECT_EQ(summaries_read(dir.path(), key), sample());
  // A readable file is simply replaced.
  ASSERT_TRUE(summaries_write(dir.path(), key, {sample()[1]}).ok());
  // The earlier save opens with this key, so replacing it leaves no second file aside.
  EXPECT_FALSE(fs::exists(dir / "ai-summaries.enc.unreadable-2"));
  EXPECT_EQ(summaries_read(dir.path(), key), std::vector<PersistedSummary>{sample()[1]});
}

TEST(SummaryFiles, WriteFailuresNameTheirStep) {
  TempDir dir;
  // The folder "gone" does not exist and the writer does not create it; the message joins the
  // failed step to the system's error text.
  auto written = summaries_write(dir / "gone", std::nullopt, sample());
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Unable to write summaries: No such file or directory");
  // A folder in the file's place cannot be removed for an empty list.
  fs::create_directories(dir / kPlainSummariesFile / "inside");
  auto removed = summaries_write(dir.path(), std::nullopt, {});
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Unable to remove summaries: Directory not empty");
}

// A child rewrites the sealed file with two alternating lists of about 2 MB and is killed
// after some saves: the file holds one of the two lists whole.
TEST(SummaryFiles, KillDuringSaveLeavesAWholeList) {
  TempDir dir;
  const qvl::Key256 key = test_key(1);
  // Both lists have the same ids and sizes and differ only in the letter of their texts, so a file
  // mixing two saves would equal neither.
  std::vector<PersistedSummary> lists[2];
  for (int i = 0; i < 2; ++i) {
    for (int n = 0; n < 40; ++n) {
      lists[i].push_back({n, std::string(50000, static_cast<char>('a' + i)), "e", true, n});
    }
  }
  // A save replaces the file by a new one, never rewrites it in place.
  struct stat before{}, after{};
  ASSERT_TRUE(summaries_write(dir.path(), key, lists[1]).ok());
  ASSERT_EQ(stat((dir / kSealedSummariesFile).c_str(), &before), 0);
  ASSERT_TRUE(summaries_write(dir.path(), key, lists[0]).ok());
  ASSERT_EQ(stat((dir / kSealedSummariesFile).c_str(), &after), 0);
  // A new file made while the old one still exists cannot share its inode number, whereas
  // rewriting in place would keep it.
  EXPECT_NE(before.st_ino, after.st_ino);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // The loop has no end of its own. Round 1 writes lists[1], since lists[0] is already on disk.
    // _exit skips the exit handlers and buffered output copied from the parent by fork.
    for (int round = 1;; ++round) {
      if (!summaries_write(dir.path(), key, lists[round % 2]).ok()) _exit(3);
      if (write(ready[1], "x", 1) != 1) _exit(4);
    }
  }
  // With the parent's write end closed, a child that stops early makes read return 0 and the test
  // fails, instead of waiting forever.
  close(ready[1]);
  char byte;
  // Each byte follows one finished save. The child does not wait for the reader, so the kill can
  // land at any point of a later save.
  for (int saves = 0; saves < 3; ++saves) ASSERT_EQ(read(ready[0], &byte, 1), 1);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  // A child that left through _exit was not killed by the signal and fails here.
  ASSERT_TRUE(WIFSIGNALED(status));
  // Either list is right, because the kill may fall before or after a replacement. An empty result
  // would mean a damaged or absent file.
  auto now = summaries_read(dir.path(), key);
  EXPECT_TRUE(now == lists[0] || now == lists[1]) << now.size();
}

}  // namespace
}  // namespace qv::ai
