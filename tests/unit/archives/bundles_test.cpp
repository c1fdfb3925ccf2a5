// Archive bundles: an export checked by Info-ZIP, 7-Zip, bsdtar and Python's zipfile and imported
// back into a snapshot that verifies; bundles written by those tools with hostile names, lying
// sizes, records that disagree, truncations and bit flips, each refused with a message and no
// temporary folder left; and both commands through the dispatcher with the groups merge.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "archives/builder.h"
#include "archives/bundle.h"
#include "archives/cleanup.h"
#include "archives/verify.h"
#include "backup/open_device.h"
#include "backup/reader.h"
#include "settings/locations.h"
#include "support/qv_dev_session.h"
#include "support/test_support.h"
#include "util/encoding.h"
#include "util/json.h"

namespace qv::archives {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::read_file;
using test::write_file;

constexpr const char* kUnsafe = "Bundle contains an unsafe path. Refusing to import.";
constexpr const char* kAlready =
    "You already have this archive (same device and timestamp). Delete the existing one first "
    "if you want to replace it.";

std::string sha256(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return util::hex_encode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// One plain and one encrypted snapshot built from generated backups, and the bundles that
// make_bundles.py writes from them; made once per test process.
struct Built {
  test::TempDir dir;
  fs::path plain, encrypted, bundles = dir / "bundles";
  ArchiveInfo plain_info, encrypted_info;

  Built() {
    test::Sandbox sandbox;
    fs::path root = dir / "source";
    test::run_fixture({"--scenario", "modern", "--udid", "DEV", "--out", (root / "DEV").string()});
    test::run_fixture({"--scenario", "encrypted", "--udid", "ENC", "--out", (root / "ENC").string()});
    auto p = create_archive_in_with_keys(root / "DEV", root / "archives/DEV", "DEV", nullptr);
    auto keys = backup::derive_keys_once(root / "ENC", "password");
    EXPECT_TRUE(p && keys);
    if (!p || !keys) return;
    auto e = create_archive_in_with_keys(root / "ENC", root / "archives/ENC", "ENC", *keys);
    EXPECT_TRUE(e) << e.error();
    if (!e) return;
    plain_info = *p;
    encrypted_info = *e;
    plain = root / "archives/DEV" / p->timestamp;
    encrypted = root / "archives/ENC" / e->timestamp;
    auto made = test::run_process({"python3", QV_SOURCE_DIR "/tests/unit/archives/make_bundles.py",
                                   plain.string(), encrypted.string(), bundles.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
  }
};

const Built& built() {
  static Built b;
  return b;
}

// The default archive location of a private HOME.
class Location : public test::OneLocation {
 public:
  // Whatever lies in <root>/archives: folders as "udid/timestamp", anything else by name.
  std::set<std::string> contents() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator d(root() / "archives", ec); !ec && d != fs::directory_iterator(); ++d) {
      std::string name = d->path().filename().string();
      out.insert(name);
      if (!d->is_directory()) continue;
      for (const auto& s : fs::directory_iterator(d->path())) out.insert(name + "/" + s.path().filename().string());
    }
    return out;
  }
};

bool has_temp_folder(const Location& loc) {
  for (const auto& name : loc.contents())
    if (name.find(".import-tmp-") != std::string::npos) return true;
  return false;
}

// Relative path to SHA-256 of every regular file below a folder.
std::map<std::string, std::string> digests_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).generic_string()] = sha256(read_file(e.path()));
  return out;
}

TEST(BundleRoundTrip, ExportPassesTheOraclesAndImportGivesASnapshotThatVerifies) {
  Location loc;
  test::TempDir work;
  // A copy of the snapshot with a file of its own named groups.json (the extra entry replaces
  // it) and a hidden one (carried like any other).
  fs::path snap = work / "snap";
  fs::copy(built().plain, snap, fs::copy_options::recursive);
  write_file(snap / "groups.json", "stale");
  write_file(snap / ".hidden", "dot file");
  // What a save killed midway left: not part of the archive.
  const std::string killed_save = ".ai-summaries.json.tmp-0123456789abcdef";
  write_file(snap / killed_save, "partial");
  const std::string groups = "{\n  \"groups\": []\n}";
  fs::path dest = work / "out.quillvault";
  write_file(dest, "an older file at the destination");
  auto exported = export_snapshot(snap, dest, {{"groups.json", groups}});
  ASSERT_TRUE(exported) << exported.error();

  std::map<std::string, std::string> expected = digests_below(snap);
  ASSERT_EQ(expected.erase(killed_save), 1u);
  expected["groups.json"] = sha256(groups);
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"unzip", "-t", dest.string()}, {"7z", "t", dest.string()}, {"bsdtar", "-tf", dest.string()}}) {
    auto r = test::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << r.out << r.err;
  }
  auto info = test::run_process({"zipinfo", "-v", dest.string()});
  ASSERT_EQ(info.exit_code, 0);
  std::istringstream lines(info.out);
  int extra_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("length of extra field:") == std::string::npos) continue;
    ++extra_lines;
    EXPECT_NE(line.find(" 0 bytes"), std::string::npos) << line;
  }
  EXPECT_EQ(extra_lines, static_cast<int>(expected.size()));

  // Python's zipfile: one time, Deflate, 0644, no extra field, a folder's files before its
  // subfolders', groups.json last; the digests of the bytes.
  const char* check = R"PY(
import sys, zipfile, hashlib
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
infos = z.infolist()
names = [i.filename for i in infos]
assert names[-1] == "groups.json" and names.count("groups.json") == 1, names
assert len({i.date_time for i in infos}) == 1
top = [k for k, n in enumerate(names[:-1]) if "/" not in n]
assert max(top) < min(k for k, n in enumerate(names) if "/" in n), names
for i in infos:
    assert (i.compress_type, i.extra, i.external_attr, i.create_system) == (8, b"", 0o100644 << 16, 3), i
    print(hashlib.sha256(z.read(i)).hexdigest(), i.filename)
)PY";
  auto py = test::run_process({"python3", "-c", check, dest.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::map<std::string, std::string> listed;
  std::istringstream rows(py.out);
  for (std::string digest, name; rows >> digest >> name;) listed[name] = digest;
  EXPECT_EQ(listed, expected);

  // Imported: the same files (the groups entry taken out), a record naming where it now lies,
  // and a snapshot that verifies.
  auto imported = import_archive_in(loc.root(), dest);
  ASSERT_TRUE(imported) << imported.error();
  const ArchiveInfo& got = imported->info;
  EXPECT_EQ(got.id, built().plain_info.id);
  EXPECT_EQ(got.location, settings::root_text(loc.root()));
  EXPECT_TRUE(got.connected);
  EXPECT_EQ(got.message_count, built().plain_info.message_count);
  EXPECT_EQ(got.conversation_count, built().plain_info.conversation_count);
  EXPECT_EQ(imported->groups, std::optional<std::string>(groups));
  fs::path placed = loc.root() / "archives" / got.udid / got.timestamp;
  expected.erase("groups.json");
  EXPECT_EQ(digests_below(placed), expected);
  auto verified = verify_snapshot_folder(placed, got.id, nullptr);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(verified->ok && verified->has_baseline);
  EXPECT_GT(verified->checked, 4u);

  auto again = import_archive_in(loc.root(), dest);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kAlready);
  EXPECT_FALSE(has_temp_folder(loc));
}

TEST(BundleExport, RefusesWhatIsNoSnapshotAndLeavesTheDestinationAlone) {
  test::TempDir work;
  fs::path dest = work / "out.quillvault";
  write_file(dest, "keep me");

  fs::path no_plist = work / "no_plist";
  fs::copy(built().plain, no_plist, fs::copy_options::recursive);
  fs::remove(no_plist / "Manifest.plist");
  auto opened = backup::OpenBackup::open_with_keys(no_plist, nullptr);
  ASSERT_FALSE(opened);
  auto refused = export_snapshot(no_plist, dest, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), opened.error());

  // A link or FIFO in the folder could lead out of it or hang the export.
  fs::path linked = work / "linked";
  fs::copy(built().plain, linked, fs::copy_options::recursive);
  fs::create_symlink("/etc/passwd", linked / "passwd");
  refused = export_snapshot(linked, dest, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "reading " + (linked / "passwd").string() + ": Not a regular file");
  fs::remove(linked / "passwd");
  ASSERT_EQ(::mkfifo((linked / "fifo").c_str(), 0600), 0);
  refused = export_snapshot(linked, dest, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "reading " + (linked / "fifo").string() + ": Not a regular file");
  EXPECT_EQ(read_file(dest), "keep me");

  // An encrypted snapshot exports as it lies, without a password.
  ASSERT_TRUE(export_snapshot(built().encrypted, dest, {}));
  EXPECT_EQ(test::run_process({"unzip", "-t", dest.string()}).exit_code, 0);
  refused = export_snapshot(built().plain, work / "no/such/folder/out.zip", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Couldn't create the export file: No such file or directory");
}

TEST(BundleImport, HostileBundlesFailWithAMessageAndLeaveNoTemporaryFolder) {
  const fs::path& b = built().bundles;
  struct Case {
    const char* file;
    std::string message;  // a prefix of the failure
  };
  const std::vector<Case> cases = {
      {"dotdot.zip", kUnsafe},
      {"absolute.zip", kUnsafe},
      {"backslash.zip", kUnsafe},
      {"nul.zip", kUnsafe},
      {"symlink.zip", kUnsafe},
      {"duplicate.zip", "Not a valid bundle: more than one entry is named archive.json"},
      {"size_liar.zip", "entry zeros.bin: its data exceed the declared size"},
      {"crc_liar.zip", "entry zeros.bin: CRC-32 mismatch"},
      {"overlap.zip", "Not a valid bundle: entries overlap"},
      {"encrypted_entries.zip", "entry "},  // the first entry's name, then the reason
      {"spanned.zip", "Not a valid bundle: spanned or multi-disk archives are not supported"},
      {"no_record.zip", "Bundle is missing archive.json. Not a Quillvault archive."},
      {"not_utf8_record.zip", "Bundle is missing archive.json. Not a Quillvault archive."},
      {"invalid_record.zip", "Bundle's archive.json is invalid: missing field `file_count`"},
      {"live_id.zip", "Bundle's archive id isn't an archive id."},
      {"inconsistent.zip", "Bundle metadata is inconsistent. Refusing to import."},
      {"encrypted_liar.zip", "Bundle looks encrypted but its metadata says otherwise. Refusing to import."},
      {"not_a_zip.zip", "Not a valid bundle: not a zip archive"},
      {"missing.zip", "Couldn't open the bundle: No such file or directory"},
  };
  Location loc;
  for (const auto& c : cases) {
    auto r = import_archive_in(loc.root(), b / c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << c.file << ": " << r.error();
    EXPECT_EQ(loc.contents(), std::set<std::string>{}) << c.file;
  }
  auto encrypted = import_archive_in(loc.root(), b / "encrypted_entries.zip");
  EXPECT_NE(encrypted.error().find("encrypted entries are not supported"), std::string::npos);
  EXPECT_FALSE(fs::exists("/tmp/qv-import-evil"));

  // Only a bundle that would not fit is refused, before anything is written: its declared
  // sizes and a small margin against the free space.
  auto low = import_archive_in(loc.root(), b / "ok.zip",
                               [](const fs::path&) { return std::optional<uint64_t>(1u << 20); });
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().rfind("Not enough free space to import: only 0.00 GB is left free.", 0), 0u)
      << low.error();
  EXPECT_EQ(loc.contents(), std::set<std::string>{});
  auto roomy = import_archive_in(loc.root(), b / "ok.zip",
                                 [](const fs::path&) { return std::optional<uint64_t>(64u << 20); });
  ASSERT_TRUE(roomy) << roomy.error();
  // Private like a built snapshot: folders 0700, files 0600.
  for (const auto& entry : fs::recursive_directory_iterator(loc.root() / "archives" / roomy->info.udid)) {
    auto mode = fs::symlink_status(entry.path()).permissions();
    EXPECT_EQ(mode, entry.is_directory() ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write)
        << entry.path();
  }
  fs::remove_all(loc.root() / "archives");

  // What an import killed on the way leaves goes at the next start; a running one's stays.
  const std::string gone = ".import-tmp-2147483646-0", running = ".import-tmp-" + std::to_string(::getpid()) + "-9";
  for (const auto& name : {gone, running}) {
    fs::create_directories(loc.root() / "archives" / name);
    write_file(loc.root() / "archives" / name / "x", "partial");
  }
  // A save killed midway in a backup or snapshot folder goes too; the saved file stays.
  const std::string temp = ".ai-summaries.json.tmp-0123456789abcdef";
  const std::vector<fs::path> saving = {loc.root() / "DEVX", loc.root() / "archives" / "DEVX" / "20261217-101010"};
  for (const auto& folder : saving) {
    fs::create_directories(folder);
    write_file(folder / temp, "partial");
    write_file(folder / "ai-summaries.json", "[]");
  }
  clear_interrupted_builds();
  EXPECT_EQ(loc.contents(), (std::set<std::string>{running, running + "/x", "DEVX", "DEVX/20261217-101010"}));
  for (const auto& folder : saving) {
    EXPECT_FALSE(fs::exists(folder / temp)) << folder;
    EXPECT_TRUE(fs::exists(folder / "ai-summaries.json")) << folder;
  }
}

// The location's folder goes away before or while an import runs (removed, or moved away as an
// unmounted drive's folder leaves its path): the import ends with the location's unavailable
// text, nothing appears at the old path again, and nothing of the import stays where it went.
TEST(BundleImport, ALocationGoneBeforeOrMidImportIsUnavailableAndNotMadeAgain) {
  struct Case {
    const char* name;
    bool moved;   // renamed away rather than removed
    bool during;  // at the first free-space question, once the temporary folder is made
  };
  for (const Case& c : {Case{"removed before", false, false}, Case{"moved before", true, false},
                        Case{"removed during", false, true}, Case{"moved during", true, true}}) {
    SCOPED_TRACE(c.name);
    Location loc;
    test::TempDir aside;
    const fs::path moved = aside / "moved";
    auto go_away = [&] {
      if (c.moved)
        fs::rename(loc.root(), moved);
      else
        fs::remove_all(loc.root());
    };
    if (!c.during) go_away();
    bool asked = false;
    auto r = import_archive_in(loc.root(), built().bundles / "ok.zip", [&](const fs::path&) {
      if (c.during && !std::exchange(asked, true)) go_away();
      return std::optional<uint64_t>(1ull << 40);
    });
    EXPECT_FALSE(r) << "imported into " << (loc.root() / "archives").string();
    if (r) continue;
    EXPECT_EQ(r.error(), "Archive location isn't available: " + loc.root().string() +
                             ". Is the drive connected?");
    EXPECT_FALSE(fs::exists(fs::symlink_status(loc.root())));
    if (c.moved && c.during) {
      EXPECT_TRUE(fs::is_empty(moved / "archives"));
    } else if (c.moved) {
      EXPECT_FALSE(fs::exists(moved / "archives"));
    }
  }
}

TEST(BundleImport, AcceptedBundlesCarryTheirGroupsAndCounts) {
  const fs::path& b = built().bundles;
  {
    Location loc;
    auto r = import_archive_in(loc.root(), b / "ok.zip");
    ASSERT_TRUE(r) << r.error();
    fs::path placed = loc.root() / "archives/DEV" / r->info.timestamp;
    EXPECT_EQ(read_file(placed / "inside.txt"), "inside");
    EXPECT_TRUE(fs::is_directory(placed / "emptydir"));
    EXPECT_FALSE(fs::exists(placed / "groups.json"));
    EXPECT_FALSE(fs::exists(placed / "clients.json"));
    ASSERT_TRUE(r->groups);
    EXPECT_NE(r->groups->find("From the bundle"), std::string::npos);
    EXPECT_EQ(read_file(placed / "archive.json"), read_file(built().plain / "archive.json"));
  }
  {
    Location loc;
    auto r = import_archive_in(loc.root(), b / "no_stats.zip");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->info.message_count, built().plain_info.message_count);
    EXPECT_FALSE(r->info.conversation_count);
    EXPECT_FALSE(r->info.visible_message_count);
    EXPECT_FALSE(r->groups);
  }
  {
    Location loc;
    auto r = import_archive_in(loc.root(), b / "encrypted_ok.zip");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->info.encrypted);
    EXPECT_EQ(r->info.message_count, built().encrypted_info.message_count);
    EXPECT_EQ(r->info.conversation_count, built().encrypted_info.conversation_count);
    auto verified = verify_snapshot_folder(loc.root() / "archives/ENC" / r->info.timestamp, r->info.id, nullptr);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->ok);
  }
}

// Cut short anywhere, or with one bit flipped, a bundle fails with a message or imports whole.
TEST(BundleImport, TruncatedAndBitFlippedBundlesFailOrImportWhole) {
  Location loc;
  test::TempDir work;
  fs::path good = work / "good.zip";
  ASSERT_TRUE(export_snapshot(built().plain, good, {}));
  const std::string bytes = read_file(good);
  fs::path bad = work / "bad.zip";
  std::mt19937_64 rng(17);
  std::vector<std::size_t> cuts = {0, 1, 21, 22, bytes.size() - 23, bytes.size() - 22, bytes.size() - 1};
  for (int i = 0; i < 40; ++i) cuts.push_back(rng() % bytes.size());
  for (std::size_t n : cuts) {
    write_file(bad, bytes.substr(0, n));
    auto r = import_archive_in(loc.root(), bad);
    ASSERT_FALSE(r) << "cut at " << n;
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(loc.contents(), std::set<std::string>{}) << "cut at " << n;
  }
  int imported = 0;
  for (int i = 0; i < 80; ++i) {
    std::string flipped = bytes;
    std::size_t at = rng() % flipped.size();
    flipped[at] = static_cast<char>(flipped[at] ^ (1 << (rng() % 8)));
    write_file(bad, flipped);
    auto r = import_archive_in(loc.root(), bad);
    EXPECT_FALSE(has_temp_folder(loc)) << "flip at " << at;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
      continue;
    }
    ++imported;
    fs::path placed = loc.root() / "archives/DEV" / r->info.timestamp;
    EXPECT_EQ(digests_below(placed), digests_below(built().plain)) << "flip at " << at;
    fs::remove_all(loc.root() / "archives");
  }
  RecordProperty("imported_after_flip", imported);
}

// Both commands through qv-dev: the groups travel with the bundle and merge on import.
TEST(BundleCommands, ExportAndImportThroughTheDispatcher) {
  Location loc;
  test::run_fixture({"--scenario", "modern", "--udid", "DEV", "--out", (loc.root() / "DEV").string()});
  test::TempDir work;
  std::string dest = (work / "dev.quillvault").string();
  auto first = test::qv_dev_session(
      {{"archive_backup", {{"udid", "DEV"}}},
       {"create_group", {{"name", "Family"}, {"color", "#f90"}, {"icon", nullptr}, {"note", nullptr}}}},
      loc.sandbox().env());
  ASSERT_TRUE(first[0]["ok"].get<bool>()) << first[0].dump();
  std::string id = first[0]["value"]["id"].get<std::string>();
  auto answers = test::qv_dev_session(
      {{"export_archive", {{"id", id}, {"dest", dest}}},
       {"export_archive", {{"id", "DEV"}, {"dest", dest}}},
       {"export_archive", {{"id", "DEV@2000-01-01_000000"}, {"dest", dest}}},
       {"delete_archive", {{"id", id}}},
       {"delete_group", {{"id", first[1]["value"]["id"]}}},
       {"import_archive", {{"src", dest}}},
       {"import_archive", {{"src", dest}}},
       {"list_groups", Json::object()}},
      loc.sandbox().env());
  EXPECT_EQ(answers[0].dump(), R"({"ok":true,"value":null})");
  EXPECT_EQ(answers[1]["error"], "Not an archive id (need <udid>@<timestamp>).");
  EXPECT_EQ(answers[2]["error"], "That archive no longer exists.");
  ASSERT_TRUE(answers[5]["ok"].get<bool>()) << answers[5].dump();
  const Json& info = answers[5]["value"];
  EXPECT_EQ(info["id"], id);
  EXPECT_EQ(info["location"], settings::root_text(loc.root()));
  EXPECT_EQ(info["connected"], true);
  EXPECT_EQ(answers[6]["error"], kAlready);
  ASSERT_EQ(answers[7]["value"].size(), 1u) << answers[7].dump();
  EXPECT_EQ(answers[7]["value"][0]["name"], "Family");
  auto names = test::run_process({"zipinfo", "-1", dest});
  EXPECT_TRUE(names.out.ends_with("\ngroups.json\n")) << names.out;
}

}  // namespace
}  // namespace qv::archives
