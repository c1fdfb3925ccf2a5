// The snapshot file pieces without backups: copy-and-hash against OpenSSL's digest, refusal of
// links and FIFOs, the key check of checksums.json, its byte order and bytes, and the space
// headroom.
#include "archives/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archives/builder.h"
#include "archives/checksums.h"
#include "support/test_support.h"

namespace qv::archives {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ArchiveFiles, CopyAndHashCopiesBytesAndDigestsThem) {
  TempDir dir;
  // Three buffers and 17 bytes, so the length is no multiple of the buffer. The offset's low byte,
  // written every 4093 bytes, breaks up the run of 'x' in which a swapped block would go unseen.
  std::string big(3 * kCopyBuffer + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  test::write_file(dir / "big", big);
  test::write_file(dir / "empty", "");
  // An empty source is a success with zero bytes, and its destination is still created.
  auto empty = copy_and_hash(dir / "empty", dir / "empty.copy");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->bytes, 0u);
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(fs::exists(dir / "empty.copy"));

  auto copied = copy_and_hash(dir / "big", dir / "big.copy");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->bytes, big.size());
  EXPECT_EQ(test::read_file(dir / "big.copy"), big);
  // sha256sum prints 64 hex digits before the name; only those are compared.
  auto oracle = test::run_process({"sha256sum", (dir / "big").string()});
  EXPECT_EQ(copied->sha256, oracle.out.substr(0, 64));
  EXPECT_EQ(sha256_file(dir / "big.copy").value(), copied->sha256);
}

// A backup file still being written: the copy holds the bytes the file had when it was opened,
// not what was appended after its first read.
TEST(ArchiveFiles, CopyStopsAtTheSizeSeenWhenOpened) {
  TempDir dir;
  std::string start(16 * kCopyBuffer, 'a');
  for (std::size_t i = 0; i < start.size(); i += 4099) start[i] = static_cast<char>(i >> 3);
  test::write_file(dir / "growing", start);
  // Set up before the thread and the copy start: a later watch could miss the first read, and
  // nothing would be appended.
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "growing").c_str(), IN_ACCESS), 0);
  std::thread appender([&] {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return;  // the copy's first read
    int fd = ::open((dir / "growing").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::string more(4 * kCopyBuffer, 'b');
    EXPECT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
  });
  auto copied = copy_and_hash(dir / "growing", dir / "growing.copy");
  // Joined before the first ASSERT below: returning with the thread still joinable would end the
  // whole test process.
  appender.join();
  ::close(watch);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->bytes, start.size());
  EXPECT_EQ(test::read_file(dir / "growing.copy"), start);
  // Shows that the append did happen; the checks above would also hold for a file that never grew.
  EXPECT_EQ(fs::file_size(dir / "growing"), start.size() + 4 * kCopyBuffer);
}

TEST(ArchiveFiles, OnlyRegularFilesAreCopiedOrHashed) {
  TempDir dir;
  test::write_file(dir / "real", "secret");
  fs::create_symlink(dir / "real", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The FIFO has no writer, so a plain blocking open for reading would hang instead of failing.
  // The link leads to a readable regular file, so the refusal is of the link itself.
  for (const char* name : {"link", "fifo", "absent"}) {
    auto copied = copy_and_hash(dir / name, dir / (std::string(name) + ".copy"));
    ASSERT_FALSE(copied) << name;
    EXPECT_EQ(copied.error().rfind("Couldn't open " + (dir / name).string() + ": ", 0), 0u)
        << copied.error();
    EXPECT_FALSE(sha256_file(dir / name)) << name;
  }
  // An existing destination is never overwritten.
  test::write_file(dir / "taken", "keep");
  auto over = copy_and_hash(dir / "real", dir / "taken");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().rfind("Couldn't create ", 0), 0u);
  EXPECT_EQ(test::read_file(dir / "taken"), "keep");
}

TEST(ArchiveFiles, KeysInsideTheSnapshotOnly) {
  for (const char* key : {"Manifest.db", "ab/abcdef", "a/b/c"}) EXPECT_TRUE(is_inside_key(key)) << key;
  // The last key is built with its length, 6, to keep the NUL and the "y" after it; taken as a C
  // string it would end at "ab/x", which has nothing wrong with it.
  for (std::string key : std::vector<std::string>{"", "/etc/passwd", "../x", "ab/../../x", "ab/./x", "ab//x", "ab/",
                          std::string("ab/x\0y", 6)}) {
    EXPECT_FALSE(is_inside_key(key)) << key;
  }
}

TEST(ArchiveFiles, ChecksumsAreWrittenInByteOrderAndReadStrictly) {
  Checksums c;
  // Given out of order. By bytes, digits come before capitals and capitals before small letters,
  // so "Manifest.db" is written ahead of "ab/ab12".
  c.files = {{"ab/ab12", "2"}, {"Info.plist", "1"}, {"00/0012", "0"}, {"Manifest.db", "3"}};
  std::string text = write_checksums(c);
  EXPECT_EQ(text,
            "{\n  \"algo\": \"sha256\",\n  \"files\": {\n    \"00/0012\": \"0\",\n"
            "    \"Info.plist\": \"1\",\n    \"Manifest.db\": \"3\",\n    \"ab/ab12\": \"2\"\n"
            "  }\n}");
  auto back = parse_checksums(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->files, c.files);
  // A missing map, a digest that is no string and a key given twice are each refused; another algo
  // name and an unknown field are not.
  EXPECT_FALSE(parse_checksums(R"({"algo":"sha256"})"));
  EXPECT_FALSE(parse_checksums(R"({"algo":"sha256","files":{"a":1}})"));
  EXPECT_FALSE(parse_checksums(R"({"algo":"sha256","files":{"a":"1","a":"2"}})"));
  EXPECT_TRUE(parse_checksums(R"({"algo":"md5","files":{},"extra":1})"));
}

// A snapshot's worth of keys, some with text that must be escaped, and none at all: written
// byte for byte as Python's json module writes the same map (keys sorted, two-space indent).
TEST(ArchiveFiles, ChecksumsAreWrittenAsPythonWritesThem) {
  Checksums many;
  for (int i = 0; i < 30'000; ++i) {
    char key[48];
    // The prefix jumps by 7 modulo 256, so keys are not generated in sorted order: i = 100 gives
    // 700 % 256 = 188, the key "bc/bc" and then 64 in hex, padded to 38 digits.
    std::snprintf(key, sizeof key, "%02x/%02x%038x", (i * 7) % 256, (i * 7) % 256, i);
    many.files[key] = std::string(64, "0123456789abcdef"[i % 16]);
  }
  // Quotes, backslashes and control characters have to be escaped in JSON; the accented letter,
  // the line separator, the emoji and the delete character stay as they are under
  // ensure_ascii=False.
  for (std::string key : {"Info.plist", "Manifest.db", "Manifest.plist", "Status.plist",
                          "Z/\"quote\"", "b/back\\slash", "c/tab\tline\nfeed\x01", "d/caf\xc3\xa9",
                          "e/\xe2\x80\xa8\xf0\x9f\x98\x80", "f/del\x7f/slash"})
    many.files[key] = "digest of " + key;
  for (const Checksums& c : {many, Checksums{}}) {
    std::string input;
    // NUL can separate the fields because no key or digest here holds one. Splitting leaves an
    // empty piece after the last NUL, which the script drops; the empty map sends no input and so
    // becomes an empty dict.
    for (const auto& [key, digest] : c.files) input += key + '\0' + digest + '\0';
    auto python = test::run_process(
        {"python3", "-c",
         "import json,sys\n"
         "parts = sys.stdin.buffer.read().decode().split('\\0')[:-1]\n"
         "files = dict(zip(parts[0::2], parts[1::2]))\n"
         "text = json.dumps({'algo': 'sha256', 'files': files}, indent=2, ensure_ascii=False,"
         " sort_keys=True)\n"
         "sys.stdout.buffer.write(text.encode())"},
        input);
    ASSERT_EQ(python.exit_code, 0) << python.err;
    std::string text = write_checksums(c);
    EXPECT_EQ(text, python.out);
    auto back = parse_checksums(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->files == c.files);
  }
}

TEST(ArchiveFiles, FreeSpaceNeedsTheEstimatePlusHeadroom) {
  uint64_t estimate = 5ull << 30;
  // The limit is inclusive: exactly estimate plus headroom passes, one byte less is refused.
  EXPECT_TRUE(check_free_space(estimate, estimate + kSpaceHeadroom));
  auto refused = check_free_space(estimate, estimate + kSpaceHeadroom - 1);
  ASSERT_FALSE(refused);
  // Sizes are shown in units of 2^30 bytes: 5 << 30 reads as 5.0, where decimal units would give
  // 5.4.
  EXPECT_EQ(refused.error(),
            "Not enough free space to archive: this snapshot needs about 5.0 GB (plus headroom) "
            "but only 5.2 GB is free. Plug in an external USB drive and choose it under "
            "Locations, free up space, or delete old archives, then try again.");
  // Estimate plus headroom does not fit in 64 bits here. A wrapped sum would be tiny and let the
  // first call pass; the pair of results fits a sum held at UINT64_MAX.
  EXPECT_FALSE(check_free_space(UINT64_MAX - 1, UINT64_MAX - 1));
  EXPECT_TRUE(check_free_space(UINT64_MAX - 1, UINT64_MAX));
}

}  // namespace
}  // namespace qv::archives
