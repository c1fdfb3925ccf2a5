// The zip module against tools no one here wrote: archives made by Info-ZIP, 7-Zip and Python
// are read back to their digests; our archives are checked by unzip, zipinfo, 7z, bsdtar and
// Python's zipfile; hostile archives fail with a message and never crash or hang.
#include "zip/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "support/test_support.h"
#include "util/encoding.h"

namespace qv::zip {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using qv::test::read_file;
using qv::test::run_process;
using qv::test::TempDir;
using qv::test::write_file;

// The digest is compared as text with what Python's hexdigest() prints, so the hex has to be
// lowercase.
std::string sha256(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return util::hex_encode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// The fixtures of make_fixtures.py. Under ctest they are made once per run by the zip_fixtures
// fixture, which names them in QV_ZIP_FIXTURES; a binary run by hand makes them once and keeps
// them in the build tree under a name that changes with the script.
const fs::path& fixtures() {
  // The static is initialised on the first call, so the work below happens at most once in a
  // process and later calls return the same path.
  static const fs::path dir = []() -> fs::path {
    if (const char* made = std::getenv("QV_ZIP_FIXTURES")) return made;
    fs::path script = fs::path(QV_SOURCE_DIR) / "tests/unit/zip/make_fixtures.py";
    fs::path base = fs::read_symlink("/proc/self/exe").parent_path();
    fs::path final_dir = base / ("zip-fixtures-" + sha256(read_file(script)).substr(0, 12));
    // The folder gets its final name only after the script has succeeded, so finding manifest.txt
    // there means the fixtures can be used as they are.
    if (fs::exists(final_dir / "manifest.txt")) return final_dir;
    // The process id keeps concurrent runs apart, and remove_all clears what an earlier process
    // with the same id may have left. The folder lies beside the final one, so the rename stays
    // within one directory.
    fs::path tmp = base / ("zip-fixtures.tmp-" + std::to_string(::getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    auto r = run_process({"python3", script.string(), tmp.string()});
    if (r.exit_code != 0) {
      // ADD_FAILURE records the failure without returning, which a fatal assertion could not do in
      // a function that has a result. The callers then fail on the files they don't find.
      ADD_FAILURE() << "fixture generation failed: " << r.err;
      return tmp;
    }
    std::error_code ec;
    fs::rename(tmp, final_dir, ec);  // another process may have won: use its copy
    // A rename onto a folder that already holds files fails, which leaves only this process's own
    // copy to delete.
    if (ec) fs::remove_all(tmp);
    return final_dir;
  }();
  return dir;
}

// Each line holds a digest and then a name. The name is read with getline, so it may contain
// spaces. A manifest that can't be opened gives an empty map and no error, which is why the first
// reader test checks the count.
std::map<std::string, std::string> manifest() {
  std::map<std::string, std::string> m;
  std::ifstream in(fixtures() / "manifest.txt");
  std::string digest, name;
  while (in >> digest && std::getline(in >> std::ws, name)) m[name] = digest;
  return m;
}

// Every non-folder entry's name and digest, or the first failure.
Result<std::map<std::string, std::string>> digests(const Reader& reader) {
  std::map<std::string, std::string> out;
  for (const Entry& e : reader.entries()) {
    if (e.is_directory()) continue;
    // The second argument caps what one entry may expand to, here 64 MiB.
    auto bytes = reader.read_all(e, 64 << 20);
    if (!bytes) return fail(bytes.error());
    out[e.name] = sha256(*bytes);
  }
  return out;
}

TEST(ZipReader, EveryAcceptedMethodDecodesToItsDigest) {
  const std::vector<std::pair<std::string, std::uint16_t>> archives = {
      {"infozip_deflate.zip", kDeflate}, {"infozip_stored.zip", kStored},
      {"7z_deflate.zip", kDeflate},      {"7z_deflate64.zip", kDeflate64},
      {"7z_bzip2.zip", kBzip2},          {"7z_lzma.zip", kLzma},
      {"python_bzip2.zip", kBzip2},      {"python_lzma.zip", kLzma},
      {"crafted_xz.zip", kXz},           {"crafted_zstd.zip", kZstd},
  };
  const auto expected = manifest();
  // Without this check an empty manifest would show up later as a confusing mismatch for each
  // archive, when the fixtures are what is at fault.
  ASSERT_EQ(expected.size(), 6u);
  for (const auto& [file, method] : archives) {
    SCOPED_TRACE(file);
    auto reader = Reader::open(fixtures() / file);
    ASSERT_TRUE(reader) << reader.error();
    bool saw_method = false;
    // One entry with the method is enough: a packer may store a file that compression would not
    // make smaller, so asking it of each entry would be too strict.
    for (const Entry& e : reader->entries()) saw_method |= e.method == method;
    EXPECT_TRUE(saw_method);
    auto got = digests(*reader);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expected);
  }
}

// Both sizes 0xFFFFFFFF in the headers, the real ones in a ZIP64 extra field after another
// field: the entry reads with its real sizes, as Python's zipfile and unzip read it.
TEST(ZipReader, SizesInAZip64ExtraFieldAreTheEntrysSizes) {
  // The text file gives the digest, the size and the compressed size, in that order.
  std::istringstream expected(read_file(fixtures() / "zip64_sizes.txt"));
  std::string digest;
  std::uint64_t size = 0, compressed = 0;
  ASSERT_TRUE(expected >> digest >> size >> compressed);
  auto reader = Reader::open(fixtures() / "zip64_sizes.zip");
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_EQ(reader->entries().size(), 1u);
  const Entry& e = reader->entries()[0];
  // A reader that took the header fields at face value would report 4294967295 here, the marker
  // that sends it to the extra field.
  EXPECT_EQ(e.size, size);
  EXPECT_EQ(e.compressed_size, compressed);
  auto bytes = reader->read_all(e, 1 << 20);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(sha256(*bytes), digest);
}

TEST(ZipReader, RefusesEncryptedSpannedAndOverlappingArchives) {
  struct Case {
    std::string file;
    // True where the layout of the archive is refused while it is being opened, false where
    // opening succeeds and the refusal comes when an entry is read, as with encryption.
    bool open_fails;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"infozip_encrypted.zip", false, "encrypted entries are not supported"},
      {"7z_aes.zip", false, "encrypted entries are not supported"},
      {"spanned.zip", true, "spanned or multi-disk archives are not supported"},
      {"overlap_bomb.zip", true, "entries overlap"},
      {"overlap_nested.zip", true, "entries overlap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto reader = Reader::open(fixtures() / c.file);
    if (c.open_fails) {
      ASSERT_FALSE(reader);
      EXPECT_THAT(reader.error(), HasSubstr(c.message));
      continue;
    }
    ASSERT_TRUE(reader) << reader.error();
    // An encrypted archive can still be opened and listed; digests() then returns the error of the
    // first entry that can't be read.
    auto got = digests(*reader);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), HasSubstr(c.message));
  }
}

// ---- Our writer, checked by the oracles ----

constexpr std::uint16_t kTime = (13 << 11) | (45 << 5) | 15;      // 13:45:30
// The year is kept as an offset from 1980, so 2021 is 41: 20992 + 192 + 9 = 21193.
constexpr std::uint16_t kDate = ((2021 - 1980) << 9) | (6 << 5) | 9;  // 2021-06-09

// The archive lies inside dir, so a test has to hold the whole object for as long as it reads zip.
struct Written {
  TempDir dir;
  fs::path zip;
};

// The payload tree written by our writer (Deflate, plus one stored entry), its names made
// from relative paths the way the bundle export makes them.
std::unique_ptr<Written> write_payload(unsigned threads) {
  auto w = std::make_unique<Written>();
  w->zip = w->dir / "out.zip";
  auto writer = Writer::create(w->zip, DosTime{kTime, kDate});
  EXPECT_TRUE(writer) << writer.error();
  std::vector<Writer::FileSource> files;
  // The map hands out its names in sorted order, so both ways of writing receive the files in the
  // same order.
  for (const auto& [name, digest] : manifest()) files.push_back({entry_name_for(name), fixtures() / "payload" / name});
  if (threads == 0) {
    for (const auto& f : files) {
      auto one = writer->add_file(f.name, f.path);
      EXPECT_TRUE(one) << one.error();
    }
  } else {
    auto all = writer->add_files(files, threads);
    EXPECT_TRUE(all) << all.error();
  }
  // This entry goes in last and stored, and the Python check below relies on both: it expects
  // groups.json as the final name, with method 0.
  auto s = writer->add_bytes("groups.json", "{\n  \"groups\": []\n}", kStored);
  EXPECT_TRUE(s) << s.error();
  s = writer->finish();
  EXPECT_TRUE(s) << s.error();
  return w;
}

TEST(ZipWriter, OutputPassesEveryOracleWithTheBundleSettings) {
  auto w = write_payload(0);
  const std::string zip = w->zip.string();
  auto t = run_process({"unzip", "-t", zip});
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  auto z = run_process({"7z", "t", zip});
  EXPECT_EQ(z.exit_code, 0) << z.out << z.err;
  auto b = run_process({"bsdtar", "-tf", zip});
  EXPECT_EQ(b.exit_code, 0) << b.err;
  // The listing shows the accented name only if the reading tool takes the name bytes as UTF-8.
  EXPECT_THAT(b.out, HasSubstr("é/ünïcode.txt"));
  auto info = run_process({"zipinfo", "-v", zip});
  EXPECT_EQ(info.exit_code, 0);
  int extra_lines = 0, attribute_lines = 0;
  std::istringstream lines(info.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("length of extra field:") != std::string::npos) {
      ++extra_lines;
      // The space before the zero matters, since without it a length of 10 bytes would also match.
      EXPECT_THAT(line, ::testing::EndsWith(" 0 bytes"));
    }
    if (line.find("Unix file attributes") != std::string::npos) {
      ++attribute_lines;
      // Octal 100644 is a regular file that its owner can write and others can only read.
      EXPECT_THAT(line, HasSubstr("(100644 octal)"));
    }
  }
  // Six payload files and groups.json make seven. The counts also guard the checks in the loop,
  // which would pass without testing anything if zipinfo worded its lines differently.
  EXPECT_EQ(extra_lines, 7);
  EXPECT_EQ(attribute_lines, 7);

  // Python's zipfile: every field of every entry, and the bytes.
  const char* check = R"PY(
import sys, zipfile, hashlib
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = []
for i in z.infolist():
    names.append(i.filename)
    assert i.extra == b"", (i.filename, i.extra)
    assert i.external_attr == 0o100644 << 16, oct(i.external_attr)
    assert i.create_system == 3
    assert i.date_time == (2021, 6, 9, 13, 45, 30), i.date_time
    assert bool(i.flag_bits & 0x800) == any(ord(c) > 127 for c in i.filename), i.filename
    assert i.flag_bits & ~0x800 == 0, hex(i.flag_bits)
    want = 0 if i.filename == "groups.json" else 8
    assert i.compress_type == want, (i.filename, i.compress_type)
    print(hashlib.sha256(z.read(i)).hexdigest(), i.filename)
assert names[-1] == "groups.json"
)PY";
  // A failed assert ends Python with a nonzero exit code and a traceback in err, so the exit code
  // stands for the whole script. In it, 0x800 is the flag for UTF-8 names, expected only where a
  // name has characters beyond ASCII, and payload entries must have method 8, Deflate.
  auto py = run_process({"python3", "-c", check, zip});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  // The script prints digest, space, name, so this also ties each digest to its own entry.
  for (const auto& [name, digest] : manifest()) EXPECT_THAT(py.out, HasSubstr(digest + " " + name));

  auto reader = Reader::open(w->zip);
  ASSERT_TRUE(reader) << reader.error();
  auto got = digests(*reader);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 7u);
}

TEST(ZipWriter, ParallelCompressionWritesTheSameBytesInOrder) {
  auto one = write_payload(0);
  auto four = write_payload(4);
  // Comparing whole files covers headers, order and offsets as well as the compressed data. It can
  // hold because both archives are given the same fixed time.
  EXPECT_EQ(read_file(one->zip), read_file(four->zip));
  // 0666 before the file-creation mask, like any new file.
  mode_t mask = ::umask(022);
  ::umask(mask);
  // The mask can only be read by setting it, hence the pair of calls above. With a mask of 022
  // this expects 0644, and a temporary file left at 0600 would fail.
  EXPECT_EQ(fs::status(one->zip).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

// Files around the piece size and several pieces long, text with matches across the cuts and
// random bytes, written with pieces of 64 KiB on three threads: every oracle reads each entry
// back to its file, and a file of one piece comes out as a single stream would make it.
TEST(ZipWriter, SplitCompressionKeepsEveryEntryWhole) {
  // The Python script below repeats this value as 65536, so the two have to change together.
  constexpr std::size_t kSplit = 64 * 1024;
  TempDir dir;
  // The fixed seed gives the same contents on each run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  // A handful of repeated words gives matches that reach back across the cuts between pieces. The
  // final resize trims the last word so that the length is exactly n.
  auto text = [&](std::size_t n) {
    static const char* words[] = {"message ", "the ", "backup ", "2021-06-09 ", "hello ", "\n"};
    std::string s;
    while (s.size() < n) s += words[rng() % 6];
    s.resize(n);
    return s;
  };
  auto random = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  // The sizes 65535, 65536 and 65537 lie around the cut, the last being the smallest that needs
  // two pieces. long.txt has 327697 bytes, five full pieces and one of 17. In mixed the kind of
  // data changes at 32768 and 163840, both in the middle of a piece.
  const std::pair<const char*, std::string> contents[] = {
      {"empty", ""},
      {"one", "x"},
      {"below", text(kSplit - 1)},
      {"exact", text(kSplit)},
      {"above", text(kSplit + 1)},
      {"long.txt", text(5 * kSplit + 17)},
      {"random.bin", random(3 * kSplit)},
      {"mixed", random(kSplit / 2) + text(2 * kSplit) + random(kSplit)},
  };
  std::vector<Writer::FileSource> files;
  for (const auto& [name, bytes] : contents) {
    write_file(dir / name, bytes);
    files.push_back({name, dir / name});
  }
  // The lambda returns nothing, so ASSERT can be used in it, but a failure leaves only the lambda
  // and the test goes on with the checks below.
  auto write = [&](const fs::path& zip, std::size_t split) {
    auto writer = Writer::create(zip, DosTime{kTime, kDate});
    ASSERT_TRUE(writer) << writer.error();
    auto s = writer->add_files(files, 3, split);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(writer->finish());
  };
  const fs::path split_zip = dir / "split.zip", whole_zip = dir / "whole.zip";
  write(split_zip, kSplit);
  // A piece size of 0 turns splitting off, which gives the single streams that the split archive
  // is compared with.
  write(whole_zip, 0);

  auto t = run_process({"unzip", "-t", split_zip.string()});
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  auto z = run_process({"7z", "t", split_zip.string()});
  EXPECT_EQ(z.exit_code, 0) << z.out;
  const char* check = R"PY(
import sys, zipfile, hashlib
split, whole = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2])
assert split.testzip() is None
assert [i.filename for i in split.infolist()] == [i.filename for i in whole.infolist()]
for a, b in zip(split.infolist(), whole.infolist()):
    assert a.compress_type == 8 and a.CRC == b.CRC and a.file_size == b.file_size, a.filename
    assert split.read(a) == whole.read(b), a.filename
    if a.file_size <= 65536:
        assert a.compress_size == b.compress_size, a.filename
    print(hashlib.sha256(split.read(a)).hexdigest(), a.filename)
)PY";
  // The script pairs the entries of both archives and compares CRC, size and content. Compressed
  // sizes have to agree only up to 65536 bytes, because cutting a longer file changes its
  // compressed form.
  auto py = run_process({"python3", "-c", check, split_zip.string(), whole_zip.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  for (const auto& [name, bytes] : contents)
    EXPECT_THAT(py.out, HasSubstr(sha256(bytes) + " " + name));
  // The entries of one piece are byte for byte the single stream's.
  std::string a = read_file(split_zip), b = read_file(whole_zip);
  // Finds the first "above", the name in that entry's local header, goes back to the header's
  // signature and returns what comes before it. Entries are written in list order, so that is
  // empty, one, below and exact.
  auto before_above = [](const std::string& zip) {
    return zip.substr(0, zip.rfind("PK\x03\x04", zip.find("above")));
  };
  EXPECT_TRUE(before_above(a) == before_above(b));
  // Makes sure the compared part reaches as far as exact, since two prefixes that were too short
  // could be equal without proving anything.
  EXPECT_NE(before_above(a).find("exact"), std::string::npos);

  auto writer = Writer::create(dir / "bad.zip", {});
  ASSERT_TRUE(writer);
  // files[5] is long.txt, six pieces long, so the missing file fails while there is good work to
  // share between the two threads. The error still has to name the missing path.
  auto s = writer->add_files({files[5], {"gone", dir / "missing"}}, 2, kSplit);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "reading " + (dir / "missing").string() + ": No such file or directory");
}

// Segments made out of place order, some of several pieces, some empty, the first one last:
// the entry holds them in place order and every oracle reads it back whole.
TEST(ZipWriter, SegmentedEntryHoldsItsSegmentsInPlaceOrder) {
  TempDir dir;
  std::mt19937_64 rng(5);
  auto text = [&](std::size_t n) {
    static const char* words[] = {"{\"id\": ", "\"text\": ", "null,\n", "hello ", "      "};
    std::string out;
    while (out.size() < n) out += words[rng() % 5] + std::to_string(rng() % 1000);
    out.resize(n);
    return out;
  };
  // The number is the segment's place in the entry, and the list order is the order of making: 1,
  // 3, 4, 2, 5, 0. Place 4 is empty, and place 0, the head of the text, comes last.
  const std::pair<std::uint64_t, std::string> written[] = {
      {1, text(2'500'000)}, {3, text(70'000)},  {4, ""},
      {2, text(40)},        {5, text(1 << 20)}, {0, "{\n  \"head\": ["},
  };
  auto deflate = SegmentedDeflate::create(3);
  ASSERT_TRUE(deflate) << deflate.error();
  std::string whole[6];
  for (const auto& [place, bytes] : written) {
    // No call closes a segment: the next begin() does, or finish() after the last one. The empty
    // segment gets a begin() and no write. The 2500000 bytes of place 1 arrive in 610 writes, the
    // last of 3709 bytes.
    deflate->begin(place);
    // In uneven writes, as a writer hands over its messages.
    for (std::size_t at = 0; at < bytes.size(); at += 4099)
      deflate->write(std::string_view(bytes).substr(at, 4099));
    whole[place] = bytes;
  }
  std::string expected;
  // The array is indexed by place, so joining it from 0 to 5 gives the order that the entry must
  // have, whatever the order of making.
  for (const auto& part : whole) expected += part;
  auto entry = deflate->finish("segmented.json");
  ASSERT_TRUE(entry) << entry.error();
  fs::path zip = dir / "segmented.zip";
  auto writer = Writer::create(zip, DosTime{kTime, kDate});
  ASSERT_TRUE(writer);
  // The finished entry is moved into the writer and must not be used here afterwards.
  ASSERT_TRUE(writer->add(std::move(*entry)));
  ASSERT_TRUE(writer->finish());

  auto t = run_process({"unzip", "-t", zip.string()});
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  auto py = run_process({"python3", "-c",
                         "import sys, zipfile, hashlib\nz = zipfile.ZipFile(sys.argv[1])\nassert "
                         "z.testzip() is None\n"
                         "print(hashlib.sha256(z.read('segmented.json')).hexdigest())",
                         zip.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, sha256(expected) + "\n");
  auto reader = Reader::open(zip);
  ASSERT_TRUE(reader) << reader.error();
  // The limit is exactly the entry's size, so this also checks that a limit equal to the size is
  // allowed.
  auto back = reader->read_all(reader->entries().front(), expected.size());
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == expected);
}

TEST(ZipWriter, MoreThan65535EntriesGetZip64EndRecords) {
  TempDir dir;
  fs::path zip = dir / "many.zip";
  auto writer = Writer::create(zip, dos_time(std::chrono::system_clock::now()));
  ASSERT_TRUE(writer);
  // The plain end record counts entries in 16 bits. 70000 does not fit, and cut to 16 bits it
  // would read as 4464.
  const int n = 70000;
  for (int i = 0; i < n; ++i) {
    // Folder and content both follow from i. The last entry is d6/f69999, since 69999 leaves 6
    // when divided by 7, and it holds its own number, so reading it back shows that the offsets
    // late in the archive are right too.
    auto s = writer->add_bytes(fmt::format("d{}/f{}", i % 7, i), std::to_string(i), kStored);
    ASSERT_TRUE(s) << s.error();
  }
  ASSERT_TRUE(writer->finish());
  auto py = run_process({"python3", "-c",
                         "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\n"
                         "print(len(z.infolist()), z.read('d6/f69999').decode())",
                         zip.string()});
  EXPECT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, "70000 69999\n");
  auto z = run_process({"7z", "t", zip.string()});
  EXPECT_EQ(z.exit_code, 0) << z.out;
  auto reader = Reader::open(zip);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_EQ(reader->entries().size(), static_cast<std::size_t>(n));
  auto last = reader->read_all(reader->entries().back(), 100);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "69999");
}

TEST(ZipWriter, FailuresLeaveNoFileAndNameTheCause) {
  TempDir dir;
  fs::path zip = dir / "out.zip";
  {
    // The writer goes out of scope at the closing brace without a finish(), and the check after
    // the block looks at what that leaves in the folder.
    auto writer = Writer::create(zip, {});
    ASSERT_TRUE(writer);
    auto s = writer->add_file("x", dir / "missing");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "reading " + (dir / "missing").string() + ": No such file or directory");
    // The same writer is used again after its first failure, so the error of the threaded path is
    // checked as well as that of add_file.
    s = writer->add_files({{"y", dir / "missing"}}, 2);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error(), HasSubstr("No such file or directory"));
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));  // abandoned: neither the bundle nor a temporary file
  auto bad = Writer::create(dir / "no/such/folder/out.zip", {});
  ASSERT_FALSE(bad);
  // Here the error is the bare system text, without the path that the reading errors carry.
  EXPECT_EQ(bad.error(), "No such file or directory");
}

TEST(ZipWriter, DosTimeIsUtcAndClampedTo1980) {
  using namespace std::chrono;
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s};
  };
  // 31 seconds is odd and DOS time keeps only even ones, so it is rounded down to 15 steps, the 30
  // seconds of kTime.
  DosTime t = dos_time(at(2021, 6, 9, 13, 45, 31));
  EXPECT_EQ(t.date, kDate);
  EXPECT_EQ(t.time, kTime);
  for (auto outside : {at(1979, 12, 31, 23, 59, 59), at(1970, 1, 1, 0, 0, 0), at(2108, 1, 1, 0, 0, 0)}) {
    DosTime c = dos_time(outside);
    // 0x21 is year 0, month 1, day 1, which is 1980-01-01. A date past the range gets this same
    // value as one before it, and not the latest date that would fit.
    EXPECT_EQ(c.date, 0x21);
    EXPECT_EQ(c.time, 0);
  }
  // The year has seven bits, so 1980 + 127 = 2107 is the last one that can be written.
  EXPECT_EQ(dos_time(at(2107, 12, 31, 23, 59, 58)).date, (127 << 9) | (12 << 5) | 31);
}

TEST(ZipNames, EntryNamesAndSafePaths) {
  EXPECT_EQ(entry_name_for("a\\b/c"), "a/b/c");
  // The byte 0xff can't occur in UTF-8 and is replaced by U+FFFD, whose three bytes are ef bf bd.
  EXPECT_EQ(entry_name_for(std::string("x\xff" "y")), "x\xef\xbf\xbdy");
  // A path may contain .. as long as it never climbs above its start: a/../b goes down one level,
  // back and down again, while a/b/../../../c climbs three levels after going down two. Absolute
  // paths, backslashes, NUL bytes and the empty name are refused. The NUL case gives its length,
  // as the literal would otherwise end at the NUL.
  const std::vector<std::pair<std::string, bool>> names = {
      {"archive.json", true},        {"ab/cd/file", true},  {"a/../b", true},
      {"./a", true},                 {"a/./b/", true},      {"../a", false},
      {"a/../../b", false},          {"/etc/passwd", false}, {"..", false},
      {std::string("a\0b", 3), false}, {"a\\b", false},      {"", false},
      {"a/b/../../../c", false},
  };
  for (const auto& [name, safe] : names) {
    EXPECT_EQ(safe_relative_path(name).has_value(), safe) << printable_name(name);
  }
  std::vector<Entry> entries(3);
  entries[0].name = "a";
  entries[1].name = "b";
  entries[2].name = "a";
  // The equal names are first and last with another between them, so comparing neighbours alone
  // would miss them.
  EXPECT_EQ(find_duplicate_name(entries), std::optional<std::string>("a"));
  entries[2].name = "c";
  EXPECT_FALSE(find_duplicate_name(entries));
}

// ---- Hostile archives made by patching a small archive of our writer ----

struct Small {
  std::string bytes;
  // 3004 bytes once unpacked; the declared sizes of 100 and 9000 in the patched archives are
  // chosen to lie on either side of this.
  std::string a = std::string(3000, 'a') + "tail";
  std::string b = "second entry";
};

// Only a.txt takes the given method, b.txt is always stored. The archive is read into memory
// before the temporary folder goes out of scope, so the result does not depend on any file.
Small small_archive(std::uint16_t method_a) {
  TempDir dir;
  Small s;
  auto writer = Writer::create(dir / "s.zip", {});
  EXPECT_TRUE(writer->add_bytes("a.txt", s.a, method_a));
  EXPECT_TRUE(writer->add_bytes("b.txt", s.b, kStored));
  EXPECT_TRUE(writer->finish());
  s.bytes = read_file(dir / "s.zip");
  return s;
}

// Writes the lowest byte first, as zip headers do: 1234 is 0x04d2 and becomes d2 04 00 00. The
// string must already reach past at + 3, as nothing here makes it longer.
void put32_at(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Opening and extracting every entry: the first failure, or the entries' bytes.
Result<std::vector<std::string>> read_everything(std::string bytes) {
  auto reader = Reader::open_bytes(std::move(bytes));
  if (!reader) return fail(reader.error());
  std::vector<std::string> out;
  for (const Entry& e : reader->entries()) {
    auto b = reader->read_all(e, 1 << 20);
    if (!b) return fail(b.error());
    out.push_back(*b);
  }
  return out;
}

TEST(ZipReader, HostileFieldsFailWithAMessage) {
  const Small base = small_archive(kDeflate);
  // The unpatched archive has to read well first, or the failures below could not be put down to
  // the patches.
  ASSERT_TRUE(read_everything(base.bytes));
  // Searching from the end finds the central record of b.txt. The two extra bytes, version 20 and
  // system 3, make a chance match less likely.
  const std::size_t central = base.bytes.rfind("PK\x01\x02" "\x14\x03", std::string::npos);
  const std::size_t first_central = base.bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  struct Case {
    const char* what;
    std::function<void(std::string&)> patch;
    const char* message;
  };
  // Offsets: the local header of a.txt at 0 (CRC 14, sizes 18/22, method 8, flags 6), its
  // central record at first_central (CRC 16, sizes 20/24, method 10, flags 8).
  const std::vector<Case> cases = {
      {"declared size too small", [&](std::string& z) { put32_at(z, 22, 100); put32_at(z, first_central + 24, 100); },
       "exceed the declared size"},
      {"declared size too large", [&](std::string& z) { put32_at(z, 22, 9000); put32_at(z, first_central + 24, 9000); },
       "shorter than the declared size"},
      {"CRC liar", [&](std::string& z) { put32_at(z, 14, 1234); put32_at(z, first_central + 16, 1234); },
       "CRC-32 mismatch"},
      {"local header disagrees", [&](std::string& z) { put32_at(z, 14, 1234); }, "disagrees"},
      {"unknown method", [&](std::string& z) { z[8] = 7; z[first_central + 10] = 7; }, "method 7 is not supported"},
      {"encrypted flag", [&](std::string& z) { z[6] = 1; z[first_central + 8] = 1; }, "encrypted"},
      {"strong encryption flag", [&](std::string& z) { z[6] = 0x40; z[first_central + 8] = 0x40; }, "encrypted"},
      {"multi-disk end record", [&](std::string& z) { z[z.size() - 22 + 4] = 1; }, "multi-disk"},
      {"entry on another disk", [&](std::string& z) { z[first_central + 34] = 2; }, "multi-disk"},
      {"compressed size past the end", [&](std::string& z) { put32_at(z, 18, 0x7fffffff); put32_at(z, first_central + 20, 0x7fffffff); },
       "past the end"},
      {"offset into the middle", [&](std::string& z) { put32_at(z, central + 42, 3); }, "local header"},
      {"no end record", [&](std::string& z) { z.resize(z.size() - 10); }, "not a zip archive"},
  };
  for (const auto& c : cases) {
    std::string z = base.bytes;
    c.patch(z);
    auto r = read_everything(z);
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error(), HasSubstr(c.message)) << c.what;
  }

  // A NUL inside a name is read as it is, and refused by the name check.
  std::string z = base.bytes;
  // A local header has 30 fixed bytes before the name and a central record 46, so both lines
  // replace the dot of a.txt. The two copies must change together to stay in agreement.
  z[30 + 1] = '\0';
  z[first_central + 46 + 1] = '\0';
  auto reader = Reader::open_bytes(z);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->entries()[0].name, std::string("a\0txt", 5));
  EXPECT_FALSE(safe_relative_path(reader->entries()[0].name));
}

// Deflate entries that declare `sizes` (through ZIP64 extra fields) over an empty stream each:
// only the central directory says how large they would be.
std::string declared_sizes_archive(const std::vector<std::uint64_t>& sizes) {
  // Gives the lowest width bytes of v, lowest first, so le(45, 2) is 2d 00. A zero with a larger
  // width fills several neighbouring fields at once, as le(0, 6) does in the central record.
  auto le = [](std::uint64_t v, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  const std::string data("\x03\x00", 2);  // an empty final Deflate block
  std::string body, central;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "e" + std::to_string(i);
    // version, flags, method, time, date, CRC-32, compressed size, size (in the extra field)
    const std::string fields = le(45, 2) + le(0, 2) + le(kDeflate, 2) + le(0, 4) + le(0, 4) +
                               le(data.size(), 4) + le(0xffffffff, 4) + le(name.size(), 2);
    // body.size() is the offset of this entry's local header, so the central record must be built
    // before body grows below. The extra field takes 12 bytes: 2 for its id, 2 for its length and
    // 8 for the size.
    central += "PK\x01\x02" + le(45, 2) + fields + le(12, 2) + le(0, 6) + le(0, 4) +
               le(body.size(), 4) + name + le(1, 2) + le(8, 2) + le(sizes[i], 8);
    body += "PK\x03\x04" + fields + le(0, 2) + name + data;
  }
  // The end record holds two disk numbers, the entry count twice, the size and offset of the
  // central directory and an empty comment. The directory follows the entries directly, so its
  // offset is the size of body.
  return body + central + "PK\x05\x06" + le(0, 4) + le(sizes.size(), 2) + le(sizes.size(), 2) +
         le(central.size(), 4) + le(body.size(), 4) + le(0, 2);
}

// The cap on the sum of the declared sizes holds when the central directory is read, before
// anything is extracted, and a sum that wraps 64 bits does not slip under it.
TEST(ZipReader, DeclaredSizesAddingPastTheLimitAreRefusedOnOpening) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
  Limits small;
  small.max_total_size = 1000;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> sizes;
    Limits limits;
    bool refused;
  };
  // kTop is one below 2 to the 64th, so 600 + (kTop - 499) is 100 past the wrap, and a plain sum
  // would look far below the limit of 1000. The last case comes to 1 in the same way. A sum equal
  // to the limit is accepted.
  const std::vector<Case> cases = {
      {"at the limit", {400, 600}, small, false},
      {"one past it", {400, 601}, small, true},
      {"a sum that wraps to 100", {600, kTop - 499}, small, true},
      {"4 TiB by default", {2 * kTiB, 2 * kTiB}, {}, false},
      {"past 4 TiB", {2 * kTiB, 2 * kTiB, 1}, {}, true},
      {"past 4 TiB, wrapping to 1", {2 * kTiB, kTop - 2 * kTiB + 2}, {}, true},
  };
  for (const auto& c : cases) {
    auto reader = Reader::open_bytes(declared_sizes_archive(c.sizes), c.limits);
    if (!c.refused) {
      ASSERT_TRUE(reader) << c.what << ": " << reader.error();
      EXPECT_EQ(reader->entries().size(), c.sizes.size()) << c.what;
      // Shows that the size came from the extra field, as the header itself holds only the marker
      // 0xffffffff.
      EXPECT_EQ(reader->entries().back().size, c.sizes.back()) << c.what;
      continue;
    }
    ASSERT_FALSE(reader) << c.what;
    EXPECT_EQ(reader.error(), "the entries' declared sizes exceed the limit") << c.what;
  }
}

// Truncations at every offset and random bit flips: each either fails with a message or reads
// the original bytes; nothing crashes, hangs or produces other bytes.
TEST(ZipReader, TruncatedAndBitFlippedArchivesFailCleanlyOrDecodeCorrectly) {
  for (std::uint16_t method : {kDeflate, kStored}) {
    const Small base = small_archive(method);
    const std::vector<std::string> original = {base.a, base.b};
    // Starts with no bytes at all and stops one short of the whole. Each cut takes away part of
    // the end record, so none of these may be read as an archive.
    for (std::size_t n = 0; n < base.bytes.size(); ++n) {
      auto r = read_everything(base.bytes.substr(0, n));
      ASSERT_FALSE(r) << "truncated to " << n;
      EXPECT_FALSE(r.error().empty());
    }
    // The seed depends on the method, so the two archives get different flips, and the same ones
    // on each run.
    std::mt19937 rng(method + 1);
    for (int i = 0; i < 3000; ++i) {
      std::string z = base.bytes;
      std::size_t at = rng() % z.size();
      z[at] = static_cast<char>(z[at] ^ (1 << (rng() % 8)));
      auto r = read_everything(z);
      // A flip may do no harm, for instance in a time field, so success is allowed, but only with
      // the original contents.
      if (r) EXPECT_EQ(*r, original) << "flip at " << at;
      else EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(ZipReader, ExtractToFdStopsWhenTheCheckSaysSo) {
  // The entry of zeros expands to 1500000 bytes, long enough for the check to stop it partway.
  auto reader = Reader::open(fixtures() / "7z_deflate64.zip");
  ASSERT_TRUE(reader) << reader.error();
  const Entry* zeros = nullptr;
  for (const Entry& e : reader->entries())
    if (e.name == "sub/zeros.bin") zeros = &e;
  ASSERT_NE(zeros, nullptr);
  TempDir dir;
  util::UniqueFd fd(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd);
  // The check is handed the number of bytes written so far. Its error ends the extraction and has
  // to come back to the caller unchanged.
  auto s = reader->extract_to_fd(*zeros, fd.get(), [](std::uint64_t written) -> Status<> {
    if (written >= 256 * 1024) return fail("Not enough free space");
    return ok();
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Not enough free space");
  // A file shorter than the entry shows that writing stopped midway and that the check was not
  // left until the end.
  EXPECT_LT(fs::file_size(dir / "out"), 1'500'000u);
  // Shrinking the file does not move the descriptor's position, hence the seek that follows.
  // Without it the second extraction would start where the first stopped, and the file would come
  // out too long.
  fs::resize_file(dir / "out", 0);
  ::lseek(fd.get(), 0, SEEK_SET);
  ASSERT_TRUE(reader->extract_to_fd(*zeros, fd.get()));
  EXPECT_EQ(read_file(dir / "out"), std::string(1'500'000, '\0'));
}

}  // namespace
}  // namespace qv::zip
