/*
 * Opens backup folders made by a fixture generator and compares what OpenBackup finds in them with
 * the generator's own JSON description. A typical test calls make_backup, passes an encrypted
 * backup through unlock to get its class keys, opens the folder with open_with_keys, and then
 * looks up stored files or hands the opening to the sms.db and address book functions. A plain
 * backup is read where it lies, while an encrypted one is decrypted into a work folder shared by
 * its openings, threads and processes. Many checks therefore concern that folder: when it is
 * reused, when a changed Manifest.db empties it, and what is left after a race or a killed
 * process. The others feed in damaged folders, odd file types and paths that lead outside the
 * backup.
 */
#include "backup/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "backup/unlocked_keys.h"
#include "backup/work_folder.h"
#include "contacts/addressbook_files.h"
#include "messages/sms_db.h"
#include "support/test_support.h"
#include "util/encoding.h"
#include "util/json.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

// Gives 64 hex digits, the form in which the generator's description states its hashes, so results
// can be compared with the JSON directly.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return util::hex_encode(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

// One generated backup with the generator's description of it.
struct Fixture {
  fs::path dir;
  // Holds the expected file IDs, stored paths, hashes and, for encrypted scenarios, the password
  // and manifest key.
  json::Json expect;
};

// The name serves as the folder name and as the stem of the JSON file beside it, so two backups in
// one temp folder need different names. The JSON stays outside the backup and can't disturb a
// snapshot of it.
Fixture make_backup(const test::TempDir& tmp, const std::string& name,
                    std::vector<std::string> args) {
  Fixture f{tmp / name, {}};
  fs::path expect = tmp / (name + ".json");
  args.insert(args.end(), {"--out", f.dir.string(), "--expect", expect.string()});
  test::run_fixture(args);
  f.expect = *json::parse_strict(test::read_file(expect));
  return f;
}

// Works for scenarios whose description holds a password. The keys are shared and const, so
// several openings and threads can use one set without deriving it again.
std::shared_ptr<const UnlockedKeys> unlock(const Fixture& f) {
  auto keys = derive_keys(f.dir, f.expect["password"].get<std::string>());
  EXPECT_TRUE(keys.ok()) << keys.error();
  return std::make_shared<const UnlockedKeys>(std::move(keys).value());
}

// Members are built in this order and destroyed in reverse, so the sandbox is in place before the
// backups are made and outlives them.
struct ReaderTest : ::testing::Test {
  test::Sandbox sandbox;  // the private temp root lives in its cache folder
  test::TempDir tmp;
};

TEST_F(ReaderTest, PlainBackupReadsInPlaceAndChangesNothing) {
  Fixture f = make_backup(tmp, "plain", {"--scenario", "modern"});
  // Compared again after the lookups and after both databases have been opened, so a journal or
  // other side file left in the backup by SQLite would show up.
  auto before = test::snapshot_tree(f.dir);
  auto b = OpenBackup::open_with_keys(f.dir, nullptr);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_FALSE(b->decryption());
  // The result has two layers: the outer one carries an error, the inner one is empty when the
  // backup has no such file. That is why the path is read as **sms, and why the unknown Nope.db
  // below is an empty value and not an error.
  auto sms = b->lookup("HomeDomain", "Library/SMS/sms.db");
  ASSERT_TRUE(sms.ok() && sms->has_value());
  EXPECT_EQ(**sms, f.dir / f.expect["files"]["sms_db"]["stored_path"].get<std::string>());
  EXPECT_EQ(sha256_hex(test::read_file(**sms)), f.expect["files"]["sms_db"]["sha256"]);
  auto db = messages::sms_connection(*b);
  ASSERT_TRUE(db.ok()) << db.error();
  auto count = db->prepare("SELECT count(*) FROM message");
  ASSERT_TRUE(count.ok() && count->step_to_row().ok());
  EXPECT_GT(*count->column_i64(0), 0);
  EXPECT_TRUE(contacts::addressbook_connection(*b).ok());
  EXPECT_EQ(b->ios_major_version(), f.expect["ios_major"].get<uint32_t>());
  EXPECT_FALSE(b->lookup("HomeDomain", "Library/Nope.db")->has_value());
  EXPECT_EQ(test::snapshot_tree(f.dir), before);

  // The same backup deep in a location, its databases past the 512 bytes of SQLite's own file
  // layer, reads alike.
  fs::path deep = tmp.path();
  // Three folder names of 200 characters push the path past 600, while each stays under the usual
  // limit of 255 for a single name.
  for (char level : std::string("abc")) deep /= std::string(200, level);
  fs::create_directories(deep);
  fs::rename(f.dir, deep / "plain");
  auto moved = OpenBackup::open_with_keys(deep / "plain", nullptr);
  ASSERT_TRUE(moved.ok()) << moved.error();
  auto deep_db = messages::sms_connection(*moved);
  ASSERT_TRUE(deep_db.ok()) << deep_db.error();
  auto deep_count = deep_db->prepare("SELECT count(*) FROM message");
  ASSERT_TRUE(deep_count.ok() && deep_count->step_to_row().ok());
  // The first count still holds the row it stepped to before the rename, so the two openings can
  // be compared here.
  EXPECT_EQ(*deep_count->column_i64(0), *count->column_i64(0));
}

TEST_F(ReaderTest, EncryptedBackupDecryptsIntoItsWorkFolderOnce) {
  Fixture f = make_backup(tmp, "enc", {"--scenario", "encrypted", "--password", "pw"});
  auto before = test::snapshot_tree(f.dir);
  // Without keys the opening fails with a fixed marker text, which callers can tell from ordinary
  // messages, and it fails before a work folder is created.
  auto locked = OpenBackup::open_with_keys(f.dir, nullptr);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error(), "__QV_ENCRYPTED_LOCKED__");
  EXPECT_FALSE(fs::exists(*reader::work_dir_for(f.dir)));

  auto keys = unlock(f);
  // The counter runs on for the whole process, so the test compares differences and not absolute
  // values.
  uint64_t decrypted = reader::manifest_decryptions();
  auto b = OpenBackup::open_with_keys(f.dir, keys);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b->decryption());
  const fs::path work = b->decryption()->work_dir;
  EXPECT_EQ(work, *reader::work_dir_for(f.dir));
  // The decrypted index keeps the PKCS#7 block the device added; the plaintext is before it.
  std::string index = test::read_file(work / "Manifest.db");
  ASSERT_FALSE(index.empty());
  // The last byte of PKCS#7 padding is its own length, 1 to 16, so that many bytes are dropped
  // before hashing.
  index.resize(index.size() - static_cast<unsigned char>(index.back()));
  EXPECT_EQ(sha256_hex(index), f.expect["manifest_db_plain_sha256"]);
  auto sms = b->lookup("HomeDomain", "Library/SMS/sms.db");
  ASSERT_TRUE(sms.ok()) << sms.error();
  // Copies lie directly in the work folder under their file ID, without the subfolder used inside
  // the backup.
  EXPECT_EQ(**sms, work / f.expect["files"]["sms_db"]["fileID"].get<std::string>());
  EXPECT_EQ(sha256_hex(test::read_file(**sms)), f.expect["files"]["sms_db"]["sha256"]);
  EXPECT_TRUE(messages::sms_connection(*b).ok());
  // The copy is decrypted private data, so the group must not be able to read it.
  EXPECT_EQ((fs::status(**sms).permissions() & fs::perms::group_read), fs::perms::none);

  // A second opening reuses the work folder; a touched Manifest.db refreshes it.
  EXPECT_TRUE(OpenBackup::open_with_keys(f.dir, keys).ok());
  EXPECT_EQ(reader::manifest_decryptions(), decrypted + 1);
  // Leaves the access time alone and sets the modification time to 1700000000.25 seconds. The
  // bytes of Manifest.db stay the same, so it is the time alone that makes the next opening
  // decrypt again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (f.dir / "Manifest.db").c_str(), times, 0), 0);
  // Taken anew because the test itself has just altered the backup.
  before = test::snapshot_tree(f.dir);
  ASSERT_TRUE(OpenBackup::open_with_keys(f.dir, keys).ok());
  EXPECT_EQ(reader::manifest_decryptions(), decrypted + 2);
  EXPECT_FALSE(fs::exists(**sms));  // copies of the older Manifest.db are gone
  // The stamp is the size of Manifest.db, a colon and its modification time in nanoseconds:
  // 1700000000 s and 250000000 ns are written as 1700000000250000000. A stamp in whole seconds
  // would miss a change within the same second.
  EXPECT_EQ(test::read_file(work / ".source-stamp"),
            std::to_string(fs::file_size(f.dir / "Manifest.db")) + ":1700000000250000000");
  EXPECT_EQ(test::snapshot_tree(f.dir), before);

  // The opening made before the refresh neither publishes nor opens a copy any more.
  const std::string changed = "The backup changed while it was being read. Please try again.";
  // b was opened before the touch, and the work folder now belongs to the newer state. A copy
  // published by b could be taken for a current one, so lookup has to fail and leave no file
  // behind, as the check for **sms below confirms.
  auto stale = b->lookup("HomeDomain", "Library/SMS/sms.db");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), changed);
  EXPECT_FALSE(fs::exists(**sms));
  auto stale_db = messages::sms_connection(*b);
  ASSERT_FALSE(stale_db.ok());
  EXPECT_EQ(stale_db.error(), changed);
  auto fresh = OpenBackup::open_with_keys(f.dir, keys);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_TRUE(messages::sms_connection(*fresh).ok());
  // The fresh opening writes its copy under the same path, so the name obtained from the older
  // opening exists again.
  EXPECT_TRUE(fs::exists(**sms));
}

TEST_F(ReaderTest, LegacyBackups) {
  Fixture plain = make_backup(tmp, "legacy", {"--scenario", "legacy"});
  auto b = OpenBackup::open_with_keys(plain.dir, nullptr);
  ASSERT_TRUE(b.ok()) << b.error();
  // A non-null mbdb() shows that the index came from Manifest.mbdb and not from a SQLite
  // Manifest.db.
  ASSERT_NE(b->mbdb(), nullptr);
  auto sms = b->lookup("HomeDomain", "Library/SMS/sms.db");
  ASSERT_TRUE(sms.ok() && sms->has_value());
  // Legacy backups keep files directly in the folder. The name is the SHA-1 of
  // "HomeDomain-Library/SMS/sms.db".
  EXPECT_EQ(**sms, plain.dir / "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
  EXPECT_TRUE(messages::sms_connection(*b).ok());

  Fixture enc = make_backup(tmp, "legacy-enc", {"--scenario", "legacy-encrypted"});
  auto refused = OpenBackup::open_with_keys(enc.dir, nullptr);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
  // rest of the message open.
  EXPECT_EQ(refused.error().rfind("This backup at " + enc.dir.string() +
                                      " was made by iOS 9 or earlier and is encrypted.",
                                  0),
            0u);
}

TEST_F(ReaderTest, FoldersThatAreNotBackups) {
  fs::path empty = tmp / "empty", db_only = tmp / "db-only";
  fs::create_directories(empty);
  fs::create_directories(db_only);
  test::write_file(db_only / "Manifest.db", "x");
  // A Manifest.db without a Manifest.plist is refused with the same text as an empty folder.
  for (const fs::path& dir : {empty, db_only}) {
    auto r = OpenBackup::open_with_keys(dir, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a valid backup (missing Manifest.plist/Manifest.db) at " + dir.string());
  }
  // With both names present the folder gets past the first check, and the failure now comes from
  // parsing the plist.
  test::write_file(db_only / "Manifest.plist", "garbage");
  auto r = OpenBackup::open_with_keys(db_only, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Unable to read Manifest.plist: ", 0), 0u);
}

TEST_F(ReaderTest, HostileFileIdIsAbsentAndCreatesNothing) {
  Fixture f = make_backup(tmp, "hostile", {"--scenario", "modern", "--hostile", "fileid-dotdot"});
  fs::create_directories(tmp / "x");
  test::write_file(tmp / "x" / "x", "outside");
  // Covers the whole temp folder and not just the backup, so a file written beside the backup
  // through a ".." in an ID would be noticed too.
  auto before = test::snapshot_tree(tmp.path());
  auto b = OpenBackup::open_with_keys(f.dir, nullptr);
  ASSERT_TRUE(b.ok());
  const auto& row = f.expect["hostile"]["fileid_dotdot"];
  auto found = b->lookup(row["domain"].get<std::string>(), row["relativePath"].get<std::string>());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_FALSE(found->has_value());
  auto attachment = b->resolve_attachment("~/" + row["relativePath"].get<std::string>());
  EXPECT_FALSE(attachment);
  // An ID becomes part of a path, so an empty one or one with a slash gets no path at all.
  EXPECT_FALSE(b->stored_path("../x"));
  EXPECT_FALSE(b->stored_path(""));
  EXPECT_FALSE(b->stored_path("a/b"));
  // The subfolder is named after the first two characters of the ID. A one-character ID has just
  // the one, which gives a/a.
  EXPECT_EQ(*b->stored_path("a"), f.dir / "a" / "a");
  EXPECT_EQ(test::snapshot_tree(tmp.path()), before);
}

TEST_F(ReaderTest, AttachmentNamesAndOwnership) {
  Fixture f = make_backup(tmp, "att", {"--scenario", "modern"});
  auto b = OpenBackup::open_with_keys(f.dir, nullptr);
  ASSERT_TRUE(b.ok());
  const json::Json* present = nullptr;
  for (const auto& a : f.expect["attachments"])
    if (a.value("present", false) && a["filename"].is_string()) present = &a;
  ASSERT_NE(present, nullptr) << "the fixture has a stored attachment";
  std::string name = (*present)["filename"].get<std::string>();
  // White space around the name is ignored, including a trailing newline.
  auto found = b->resolve_attachment("  " + name + " \n");
  ASSERT_TRUE(found);
  EXPECT_EQ(sha256_hex(test::read_file(*found)), (*present)["sha256"]);
  // The first name does not lie below "~/", and the second has the right form but no entry in the
  // index. Both count as missing.
  EXPECT_FALSE(b->resolve_attachment("/tmp/elsewhere/x.jpg"));
  EXPECT_FALSE(b->resolve_attachment("~/Library/SMS/Attachments/none/such.jpg"));

  // The path leaves the backup through ".." and comes back in by its folder name, which must match
  // the "att" given to make_backup. It is accepted because the resolved path is what counts, and
  // that resolved path is returned.
  auto owned = b->resolve_owned_attachment(f.dir.string() + "/../att/" +
                                           fs::relative(*found, f.dir).string());
  ASSERT_TRUE(owned.ok()) << owned.error();
  EXPECT_EQ(*owned, fs::canonical(*found));
  test::write_file(tmp / "secret", "s");
  // The link lies inside the backup but its target does not, so comparing the unresolved path
  // would wrongly let it through.
  fs::create_symlink(tmp / "secret", f.dir / "link");
  EXPECT_EQ(b->resolve_owned_attachment((f.dir / "link").string()).error(),
            "Attachment path is outside the backup directory.");
  EXPECT_EQ(b->resolve_owned_attachment((tmp / "secret").string()).error(),
            "Attachment path is outside the backup directory.");
  // A missing file gets its own message, distinct from that for a path outside the backup.
  EXPECT_EQ(b->resolve_owned_attachment((f.dir / "missing").string()).error().rfind(
                "Attachment not found: ", 0),
            0u);
}

TEST_F(ReaderTest, ReencryptedManifestDecryptsWithTheManifestKey) {
  Fixture f = make_backup(tmp, "re", {"--scenario", "encrypted", "--password", "pw"});
  auto b = OpenBackup::open_with_keys(f.dir, unlock(f));
  ASSERT_TRUE(b.ok());
  // These sizes lie on both sides of a block boundary. The size is rounded up to a multiple of 16,
  // so 0, 1, 16 and 17 bytes give 0, 16, 16 and 32. A full block gets no extra padding block, as
  // it would with PKCS#7.
  for (std::size_t n : {0u, 1u, 16u, 17u}) {
    std::string plain(n, 'q');
    auto cipher = b->reencrypt_manifest(plain);
    ASSERT_TRUE(cipher.ok());
    EXPECT_EQ(cipher->size(), (n + 15) / 16 * 16);
    test::write_file(tmp / "c.bin", *cipher);
    // Decrypts with the openssl program, independently of the code under test. -nopad keeps the
    // last block whole, so the zero bytes used as filling can be compared as well.
    auto out = test::run_process({"openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K",
                                  f.expect["manifest_key_hex"].get<std::string>(), "-iv",
                                  std::string(32, '0'), "-in", (tmp / "c.bin").string()});
    EXPECT_EQ(out.out, plain + std::string(cipher->size() - n, '\0'));
  }
  auto plain_backup = make_backup(tmp, "plain", {"--scenario", "modern"});
  EXPECT_EQ(OpenBackup::open_with_keys(plain_backup.dir, nullptr)->reencrypt_manifest("x").error(),
            "Not an encrypted backup. Nothing to re-encrypt.");
}

// The message count of an open sms.db and whether SQLite finds the whole file sound.
std::string count_if_sound(sqlite::Database& db) {
  // Counting messages need not touch every page of the file, so a half-written copy could still
  // give a number. The integrity check goes through the whole database first, and the words
  // returned on failure can't be confused with a count.
  auto check = db.prepare("PRAGMA integrity_check");
  if (!check || !check->step_to_row()) return "unreadable";
  auto verdict = check->column_text(0);
  if (!verdict || *verdict != "ok") return "unsound";
  auto count = db.prepare("SELECT COUNT(*) FROM message");
  if (!count || !count->step_to_row()) return "unreadable";
  auto n = count->column_i64(0);
  return n ? std::to_string(*n) : "unreadable";
}

// Many readers of one encrypted backup at once, with its Manifest.db touched midway: each gets
// a whole, current sms.db or is told the backup changed, nothing half-written stays, and the
// index is decrypted once per state of Manifest.db.
TEST_F(ReaderTest, ConcurrentReadersNeverSeeAStaleOrPartialCopy) {
  Fixture f = make_backup(tmp, "conc", {"--scenario", "encrypted", "--password", "pw"});
  auto keys = unlock(f);
  std::string want;
  {
    auto db = messages::sms_connection(*OpenBackup::open_with_keys(f.dir, keys));
    ASSERT_TRUE(db) << db.error();
    want = count_if_sound(*db);
  }
  // Read after the first opening has already decrypted the index, so the difference at the end
  // covers just the refreshes that follow, of which two are allowed.
  uint64_t decrypted = reader::manifest_decryptions();
  std::atomic<int> good{0}, changed{0};
  // The count must equal the number of threads started below, or wait() would not return at the
  // right moment.
  std::latch running(8);  // every reader has opened the backup once
  auto reader_job = [&] {
    for (int round = 0; round < 6; ++round) {
      auto b = OpenBackup::open_with_keys(f.dir, keys);
      // Counted down before b is checked, so a failed opening can't leave the main thread waiting
      // forever.
      if (round == 0) running.count_down();
      if (!b) {
        ADD_FAILURE() << b.error();
        continue;
      }
      auto sms = messages::sms_connection(*b);
      if (!sms) {
        // An opening made before the touch may be told that the backup changed. That outcome is
        // counted and allowed, while other errors fail the test.
        if (sms.error().find("changed") != std::string::npos)
          ++changed;
        else
          ADD_FAILURE() << sms.error();
      } else if (std::string got = count_if_sound(*sms); got == want) {
        ++good;
      } else {
        ADD_FAILURE() << "sms.db read as " << got << ", not " << want;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(reader_job);
  running.wait();
  // Changes the modification time after all readers have opened the backup once, while they may
  // still be in any of their six rounds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000001, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (f.dir / "Manifest.db").c_str(), times, 0), 0);
  for (auto& t : threads) t.join();
  // How many readers meet the change depends on timing, so changed is not checked. At least one
  // good read is required, or the test would pass without having read anything.
  EXPECT_GT(good, 0);
  EXPECT_LE(reader::manifest_decryptions() - decrypted, 2u);
  for (const auto& e : fs::directory_iterator(*reader::work_dir_for(f.dir)))
    EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace qv::backup

namespace qv::backup {
namespace {

// Wraps a file key of our own under the backup's class key 3 (from the generator's debug
// output) with Python's cryptography, encrypts a large file with openssl and builds its
// NSKeyedArchiver record, so a large stored file is made without any code under test.
const char* const kMakeLargeFile = R"PY(
import os, plistlib, struct, subprocess, sys
from cryptography.hazmat.primitives.keywrap import aes_key_wrap
class_key, plain_path, stored_path, record_path, size = bytes.fromhex(sys.argv[1]), *sys.argv[2:5], int(sys.argv[5])
with open(plain_path, "wb") as f:
    f.write(os.urandom(size))
file_key = os.urandom(32)
subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", file_key.hex(), "-iv", "0" * 32,
                "-in", plain_path, "-out", stored_path], check=True)
record = {"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": plistlib.UID(1)},
          "$objects": ["$null", {"Size": size, "ProtectionClass": 3, "EncryptionKey": plistlib.UID(2)},
                       {"NS.data": struct.pack("<I", 3) + aes_key_wrap(class_key, file_key)}]}
with open(record_path, "wb") as f:
    f.write(plistlib.dumps(record, fmt=plistlib.FMT_BINARY))
)PY";

TEST_F(ReaderTest, LargeFilesDecryptInPiecesToTheSameBytes) {
  fs::path dir = tmp / "large";
  // With --debug the generator prints its class keys to the error output, from which the key is
  // cut below.
  auto made = test::run_fixture({"--scenario", "encrypted", "--password", "pw", "--out",
                                 dir.string(), "--debug"});
  auto at = made.err.find("class 3 key: ");
  ASSERT_NE(at, std::string::npos) << made.err;
  // The label is 13 characters long, and the 32-byte key follows it as 64 hex digits.
  std::string class_key = made.err.substr(at + 13, 64);
  const std::string file_id = "0123456789abcdef0123456789abcdef01234567";
  // Modern backups keep a file in a subfolder named after the first two characters of its ID.
  fs::path stored = dir / "01" / file_id;
  fs::create_directories(stored.parent_path());
  // 64 MiB is a multiple of 16 and 21 leaves a remainder of 5, so the last block holds 5 bytes of
  // data and 11 of padding. A copy that is not cut to its recorded size would be 11 bytes too
  // long.
  const std::size_t size = (64u << 20) + 21;  // past the in-memory limit, not block-aligned
  auto py = test::run_process({"/usr/bin/python3", "-c", kMakeLargeFile, class_key,
                               (tmp / "plain").string(), stored.string(),
                               (tmp / "record").string(), std::to_string(size)});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  auto keys = derive_keys(dir, "pw");
  ASSERT_TRUE(keys.ok());
  auto b = OpenBackup::open_with_keys(dir, std::make_shared<const UnlockedKeys>(*keys));
  ASSERT_TRUE(b.ok()) << b.error();
  // This file was added by hand under an ID of the test's own, so its record is passed in here and
  // not looked up in Manifest.db.
  auto copy = b->readable_file(file_id, test::read_file(tmp / "record"));
  ASSERT_TRUE(copy.ok()) << copy.error();
  ASSERT_TRUE(copy->has_value());
  EXPECT_EQ(fs::file_size(**copy), size);
  EXPECT_EQ(sha256_hex(test::read_file(**copy)), sha256_hex(test::read_file(tmp / "plain")));
  EXPECT_EQ(b->readable_file(file_id, std::nullopt).value(), *copy);  // reused, record not needed
  // No copy exists for this ID, so the key is needed, and without a record there is none to be
  // had.
  EXPECT_EQ(b->decrypted_file("feedface", std::nullopt, stored).error(),
            "Encrypted file has no metadata blob in Manifest.db.");
}

// The stored attachments of a fixture that the message list finds, by filename.
std::vector<const json::Json*> findable_attachments(const Fixture& f) {
  std::vector<const json::Json*> out;
  for (const auto& a : f.expect["attachments"])
    if (a.value("path_found", false) && a["filename"].is_string()) out.push_back(&a);
  return out;
}

// Folders come from untrusted drives: a FIFO, a device or a link leading out of the backup where a
// file should be fails (or counts as missing) at once instead of hanging or filling memory. A
// hang here ends at the test's timeout.
TEST_F(ReaderTest, FilesThatAreNotRegularFilesFailAtOnce) {
  Fixture f = make_backup(tmp, "plain", {"--scenario", "modern"});
  auto attachments = findable_attachments(f);
  ASSERT_GE(attachments.size(), 2u);
  auto stored = [&](const json::Json* a) { return f.dir / (*a)["stored_path"].get<std::string>(); };
  auto name = [](const json::Json* a) { return (*a)["filename"].get<std::string>(); };

  // Info.plist now leads to a device that never ends, and Status.plist is a FIFO without a writer,
  // which would block a plain open for reading.
  fs::remove(f.dir / "Info.plist");
  fs::create_symlink("/dev/zero", f.dir / "Info.plist");
  fs::remove(f.dir / "Status.plist");
  ASSERT_EQ(::mkfifo((f.dir / "Status.plist").c_str(), 0600), 0);
  fs::remove(stored(attachments[0]));
  ASSERT_EQ(::mkfifo(stored(attachments[0]).c_str(), 0600), 0);
  test::write_file(tmp / "outside.jpg", std::string(1234, 'x'));
  fs::remove(stored(attachments[1]));
  fs::create_symlink(tmp / "outside.jpg", stored(attachments[1]));

  auto b = OpenBackup::open_with_keys(f.dir, nullptr);
  ASSERT_TRUE(b.ok()) << b.error();
  // With both files unusable the version is unknown, but the backup still opens.
  EXPECT_EQ(b->ios_major_version(), std::nullopt);
  EXPECT_FALSE(b->resolve_attachment(name(attachments[0])));  // a FIFO
  EXPECT_FALSE(b->resolve_attachment(name(attachments[1])));  // a link to a file outside
  EXPECT_TRUE(b->resolve_attachment(name(attachments[2])));
  EXPECT_TRUE(messages::sms_connection(*b).ok());

  // Replaced after the opening was made, so the file type has to be checked when the database is
  // opened and not just when the backup is.
  fs::path sms = f.dir / f.expect["files"]["sms_db"]["stored_path"].get<std::string>();
  fs::remove(sms);
  ASSERT_EQ(::mkfifo(sms.c_str(), 0600), 0);
  auto opened = messages::sms_connection(*b);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Unable to open sms.db: Not a regular file");
}

// A stored file that is no regular file fails at once, never read: a FIFO is refused on opening,
// and a link (here to a device) is no file of the backup at all.
TEST_F(ReaderTest, AnEncryptedStoredFileThatIsADeviceFailsAtOnce) {
  Fixture f = make_backup(tmp, "enc", {"--scenario", "encrypted", "--password", "pw"});
  fs::path sms = f.dir / f.expect["files"]["sms_db"]["stored_path"].get<std::string>();
  // The FIFO turn comes second. fs::remove takes away the link left by the first turn, not the
  // device it points to.
  for (bool link : {true, false}) {
    fs::remove(sms);
    if (link) {
      fs::create_symlink("/dev/zero", sms);
    } else {
      ASSERT_EQ(::mkfifo(sms.c_str(), 0600), 0);
    }
    auto b = OpenBackup::open_with_keys(f.dir, unlock(f));
    ASSERT_TRUE(b.ok()) << b.error();
    auto opened = messages::sms_connection(*b);
    ASSERT_FALSE(opened);
    // A link counts as a missing file, hence the text for a backup without sms.db. The FIFO is
    // found but refused when the stored file is to be read for decryption.
    EXPECT_EQ(opened.error(), link ? "No Messages database (sms.db) found in this backup."
                                   : "Unable to read file: Not a regular file");
  }
}

// What one process reads of an encrypted backup: every database and attachment; the number of
// things that failed or were not found.
int read_everything(const Fixture& f, const std::shared_ptr<const UnlockedKeys>& keys) {
  auto b = OpenBackup::open_with_keys(f.dir, keys);
  // The value becomes a process exit status, which keeps eight bits, so it must stay below 256.
  // 100 sets a failed opening apart from a small number of missing things.
  if (!b) return 100;
  int failures = 0;
  if (!messages::sms_connection(*b)) ++failures;
  if (!contacts::addressbook_connection(*b)) ++failures;
  if (!contacts::addressbook_images_connection(*b)) ++failures;
  for (const json::Json* a : findable_attachments(f))
    if (!b->resolve_attachment((*a)["filename"].get<std::string>())) ++failures;
  return failures;
}

TEST_F(ReaderTest, TwoProcessesDecryptingOneBackupBothSucceed) {
  Fixture f = make_backup(tmp, "enc", {"--scenario", "encrypted", "--password", "pw"});
  // Derived once before forking, so the children inherit the keys and go straight to the work
  // folder.
  auto keys = unlock(f);
  auto work = reader::work_dir_for(f.dir);
  ASSERT_TRUE(work);
  for (int round = 0; round < 4; ++round) {
    // Starts each round without a work folder, so both children have to create it and decrypt the
    // same files at the same time.
    reader::delete_work_dir(*work);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      // _exit skips destructors and exit handlers, so the child does not delete the temp folders
      // that the parent still uses.
      if (child == 0) _exit(read_everything(f, keys));
      children.push_back(child);
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
  }
  for (const auto& entry : fs::directory_iterator(*work))
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos)
        << entry.path();

  // Copies left half-written by a killed process (this form and the older counter form) are
  // removed at the next opening and never stand in the way of a new copy.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  std::string sms_id = f.expect["files"]["sms_db"]["fileID"].get<std::string>();
  // Without the finished copy, the next reader has to make a new one right beside the two
  // leftovers.
  fs::remove(*work / sms_id);
  fs::path stale = *work / (sms_id + ".partial-" + std::to_string(gone) + "-0123456789abcdef");
  fs::path old_form = *work / (sms_id + ".partial-0");
  test::write_file(stale, "half");
  test::write_file(old_form, "half");
  // One opening both removes the leftovers and decrypts everything again without a failure.
  EXPECT_EQ(read_everything(f, keys), 0);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(old_form));
}

}  // namespace
}  // namespace qv::backup
