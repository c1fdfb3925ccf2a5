// Snapshots of generated backups: built (plain and encrypted), listed with a location plugged
// and unplugged, verified against damage, deleted down to the live backup, driven through the
// commands, and killed at random points of a build.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archives/builder.h"
#include "archives/bundle.h"
#include "archives/checksums.h"
#include "archives/cleanup.h"
#include "archives/delete.h"
#include "archives/device_lock.h"
#include "archives/files.h"
#include "archives/listing.h"
#include "archives/verify.h"
#include "backup/index.h"
#include "backup/open_device.h"
#include "backup/reader.h"
#include "backup/work_folder.h"
#include "messages/sms_db.h"
#include "platform/temp_root.h"
#include "support/test_support.h"
#include "util/json.h"
#include "util/sqlite.h"

// Handed to posix_spawn, so that a spawned command gets the environment this process has at that
// moment.
extern char** environ;

namespace qv::archives {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::read_file;
using test::write_file;

// One archive location in a private HOME, with the backups a test generates in it.
class Location : public test::OneLocation {
 public:
  // The backup's folder carries the udid as its name; build() and the deletes find the live backup
  // by that.
  fs::path add_backup(const std::string& udid, const char* scenario) {
    test::run_fixture({"--scenario", scenario, "--udid", udid, "--out", (root() / udid).string()});
    return root() / udid;
  }
  // Without keys the backup is opened as a plain one, and an encrypted one is refused as locked.
  Result<ArchiveInfo> build(const std::string& udid, const Keys& keys = nullptr) {
    return create_archive_in_with_keys(root() / udid, snapshots(udid), udid, keys);
  }
  fs::path snapshots(const std::string& udid) const { return root() / "archives" / udid; }
  fs::path folder(const ArchiveInfo& info) const { return snapshots(info.udid) / info.timestamp; }
};

// Sorted, because a directory is read in no fixed order. Hidden names are included, so a ".tmp-"
// folder left behind shows up. An absent folder gives an empty list, the same as an empty one, so
// a test that must tell them apart checks fs::exists as well.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// `where` is pasted into the SQL text as it stands, so it has to be a condition from the code; "1"
// counts every row. COUNT(*) yields one row even when nothing matches.
int64_t count_rows(const fs::path& db, const std::string& where) {
  auto conn = sqlite::open_backup_db(db);
  EXPECT_TRUE(conn) << conn.error();
  auto q = conn->prepare("SELECT COUNT(*) FROM Files WHERE " + where);
  EXPECT_TRUE(q) << q.error();
  EXPECT_TRUE(q->step_to_row());
  return q->column_i64(0).value();
}

// Every regular file below the snapshot, as checksum keys.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> keys;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) keys.insert(fs::relative(e.path(), folder).generic_string());
  }
  return keys;
}

// Collects the progress payloads in the order they arrive. The sink holds a pointer to this
// object, so the object must stay in place until the verification that uses the sink has returned.
struct Events {
  std::vector<Json> list;
  VerifyProgress sink() {
    return [this](const Json& j) { list.push_back(j); };
  }
};

TEST(ArchiveBuild, PlainSnapshotKeepsTheFilteredRowsTheirFilesAndTheirDigests) {
  Location loc;
  fs::path live = loc.add_backup("DEVPLAIN", "modern");
  auto info = loc.build("DEVPLAIN");
  ASSERT_TRUE(info) << info.error();
  fs::path snap = loc.folder(*info);
  EXPECT_EQ(info->id, "DEVPLAIN@" + info->timestamp);
  EXPECT_FALSE(info->encrypted);
  // names_in also shows hidden names, so this rules out a temporary build folder beside the
  // snapshot.
  EXPECT_EQ(names_in(loc.snapshots("DEVPLAIN")), std::vector<std::string>{info->timestamp});

  // The reduced manifest: exactly the filtered rows, directories and missing files included.
  EXPECT_EQ(count_rows(snap / "Manifest.db", "1"), count_rows(live / "Manifest.db", kArchiveRowFilter));
  // The filter has to drop something, or the equality above would hold for an unreduced copy of
  // the manifest as well.
  EXPECT_LT(count_rows(snap / "Manifest.db", "1"), count_rows(live / "Manifest.db", "1"));
  EXPECT_GT(count_rows(snap / "Manifest.db", "flags <> 1"), 0);

  // checksums.json names every file written before it, with digests an oracle agrees with.
  auto checksums = parse_checksums(read_file(snap / kChecksumsFile));
  ASSERT_TRUE(checksums) << checksums.error();
  // Taken from the disk, less the two records that checksums.json does not cover: itself and
  // archive.json.
  std::set<std::string> expected = files_below(snap);
  expected.erase("checksums.json");
  expected.erase("archive.json");
  std::set<std::string> listed;
  uint64_t data_files = 0, data_bytes = 0;
  for (const auto& [key, digest] : checksums->files) {
    listed.insert(key);
    auto oracle = test::run_process({"sha256sum", (snap / key).string()});
    EXPECT_EQ(oracle.out.substr(0, 64), digest) << key;
    // A slash in the key marks a file in a shard folder. Only those are compared with the live
    // backup and counted towards file_count and total_bytes; the manifest and the property lists
    // at the top are in neither total.
    if (key.find('/') != std::string::npos) {
      ++data_files;
      data_bytes += fs::file_size(snap / key);
      EXPECT_EQ(read_file(snap / key), read_file(live / key)) << key;
    }
  }
  // Equal sets work both ways: no file on disk is left out of the record, and no key is without
  // its file.
  EXPECT_EQ(listed, expected);
  for (const char* top : {"Manifest.plist", "Status.plist", "Info.plist", "Manifest.db"})
    EXPECT_TRUE(listed.count(top)) << top;
  EXPECT_EQ(info->file_count, data_files);
  EXPECT_EQ(info->total_bytes, data_bytes);
  EXPECT_GT(info->message_count, 0);
  EXPECT_TRUE(info->conversation_count.has_value());

  // The record on disk and the one returned by the build are compared through the same writer, so
  // a field that differs in its written form shows.
  auto record = backup::archive::parse_archive_info(read_file(snap / "archive.json"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(backup::archive::write_compact(*record), backup::archive::write_compact(*info));

  // Nothing is left behind: no temporary folder, no temporary manifest.
  auto temp = platform::private_temp_root();
  ASSERT_TRUE(temp);
  for (const auto& name : names_in(*temp)) EXPECT_EQ(name.find("quillvault-manifest-"), std::string::npos);

  Events events;
  auto verified = verify_archive_in(info->id, events.sink());
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(verified->ok);
  EXPECT_EQ(verified->checked, checksums->files.size());
  ASSERT_FALSE(events.list.empty());
  // Progress counts finished entries, so the first event says 1, not 0, and the last one equals
  // the total.
  EXPECT_EQ(events.list.front().dump(),
            Json({{"id", info->id}, {"done", 1}, {"total", verified->checked}}).dump());
  EXPECT_EQ(events.list.back().dump(),
            Json({{"id", info->id}, {"done", verified->checked}, {"total", verified->checked}}).dump());
}

TEST(ArchiveBuild, EncryptedSnapshotOpensWithTheSamePasswordThroughTheReader) {
  Location loc;
  fs::path live = loc.add_backup("DEVENC", "encrypted");
  auto locked = loc.build("DEVENC");
  // Refused before the device's snapshots folder is made, so a locked backup leaves no empty
  // folder behind.
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), backup::kEncryptedLocked);
  EXPECT_FALSE(fs::exists(loc.snapshots("DEVENC")));

  auto keys = backup::derive_keys_once(live, "password");
  ASSERT_TRUE(keys) << keys.error();
  auto info = loc.build("DEVENC", *keys);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->encrypted);
  fs::path snap = loc.folder(*info);
  // The stored files are copied as they are, still encrypted, so they match the live ones byte for
  // byte. The top-level files are skipped because the manifest was reduced and so differs.
  for (const auto& key : files_below(snap)) {
    if (key.find('/') == std::string::npos) continue;
    EXPECT_EQ(read_file(snap / key), read_file(live / key)) << key;
  }
  // The manifest is encrypted again: not an SQLite file.
  EXPECT_NE(read_file(snap / "Manifest.db").substr(0, 15), "SQLite format 3");
  // The reopening check made a work folder for the temporary path; it is gone.
  auto tmp_work = backup::reader::work_dir_for(loc.snapshots("DEVENC") / (".tmp-" + info->timestamp));
  ASSERT_TRUE(tmp_work);
  EXPECT_FALSE(fs::exists(*tmp_work));

  // The keys are derived afresh from the snapshot folder, not reused from the live backup, which
  // shows that the snapshot can be opened from its own files and the password.
  auto again = backup::derive_keys_once(snap, "password");
  ASSERT_TRUE(again) << again.error();
  auto opened = backup::OpenBackup::open_with_keys(snap, *again);
  ASSERT_TRUE(opened) << opened.error();
  auto sms = messages::sms_connection(*opened);
  ASSERT_TRUE(sms) << sms.error();
  auto q = sms->prepare("SELECT COUNT(*) FROM message");
  ASSERT_TRUE(q && q->step_to_row());
  // The count recorded at build time is checked against the messages read back through the
  // finished snapshot.
  EXPECT_EQ(q->column_i64(0).value(), info->message_count);
  auto verified = verify_archive_in(info->id, nullptr);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(verified->ok);
}

TEST(ArchiveBuild, ABackupThatCannotBeArchivedLeavesNoSnapshot) {
  Location loc;
  loc.add_backup("NOSMS", "no-messages");
  loc.add_backup("OLD", "legacy");
  auto none = loc.build("NOSMS");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No Messages database (sms.db) found in this backup.");
  // Holds whether or not the device's folder was made before the refusal; the legacy backup below
  // must not even get that far.
  EXPECT_TRUE(names_in(loc.snapshots("NOSMS")).empty());
  auto legacy = loc.build("OLD");
  ASSERT_FALSE(legacy);
  // Refused before any work: no lock taken, no folder made, nothing estimated.
  EXPECT_EQ(legacy.error(), kLegacyNotArchived);
  EXPECT_FALSE(fs::exists(loc.snapshots("OLD")));
  auto temp = platform::private_temp_root();
  ASSERT_TRUE(temp);
  for (const auto& name : names_in(*temp)) EXPECT_EQ(name.find("quillvault-manifest-"), std::string::npos);
}

// Whether /proc/locks shows a process waiting for an flock on `file` (a line "-> FLOCK ...
// MAJOR:MINOR:INODE ..."), as a build does that waits for the device's lock.
bool someone_waits_for(const fs::path& file) {
  struct stat st {};
  // No lock file yet means that nobody can be waiting for it; the caller asks again.
  if (::stat(file.c_str(), &st) != 0) return false;
  // Device numbers in hex with at least two digits, the inode in decimal: device 8:1 with inode
  // 1234 gives " 08:01:1234 ". The spaces at both ends keep inode 1234 from matching 12345.
  const std::string id =
      fmt::format(" {:02x}:{:02x}:{} ", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream locks("/proc/locks");
  // The arrow marks a waiter. The line of the lock's holder has none, so the lock held by the test
  // itself does not count.
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(id) != std::string::npos)
      return true;
  return false;
}

// The location's folder goes away while archive_backup waits for the device's lock (held here, as
// a delete would): the command ends as on an unplugged location, and nothing is made at the
// folder's old path or in the folder where it went.
TEST(ArchiveBuild, ALocationGoneMidBuildIsNotConnectedAndNotMadeAgain) {
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "removed");
    Location loc;
    loc.add_backup("DEV", "modern");
    test::TempDir aside;
    // Taken before the command starts, so that the build is bound to stop at the lock and the
    // location can be changed at a known point.
    auto lock = DeviceLock::acquire("DEV");
    ASSERT_TRUE(lock) << lock.error();
    // Kept in an optional so that reset() can release the lock in the middle of the test, while
    // the build is still running.
    std::optional<DeviceLock> held(std::move(*lock));
    const fs::path lock_file = loc.sandbox().app_config() / "archive-locks" / "DEV.lock";

    // Read by the loop below while the thread writes it, hence atomic; `run` is not, and is looked
    // at only after the join.
    std::atomic<bool> done{false};
    test::ProcessResult run;
    std::thread build([&] {
      run = test::run_process({QV_QV_DEV, "invoke", "archive_backup", R"({"udid":"DEV"})"});
      done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Ends when the build waits for the lock, when it has ended early, or after two minutes.
    while (!done && !someone_waits_for(lock_file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a poll of the lock table
    // Tells which way the loop ended. The result is asserted only after the join, since leaving
    // the test here would destroy a joinable thread and end the process.
    bool waited = !done && someone_waits_for(lock_file);
    if (moved)
      fs::rename(loc.root(), aside / "moved");
    else
      fs::remove_all(loc.root());
    // Released only after the folder is gone; the other way round, the build could run on a
    // location that is still whole.
    held.reset();
    build.join();
    ASSERT_TRUE(waited) << run.out << run.err;

    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out,
              "{\"ok\":false,\"error\":\"That backup is on a location that isn't connected.\"}\n");
    // symlink_status looks at the path itself, so even a dangling link left at the old path would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(loc.root())));
    if (moved) {
      EXPECT_FALSE(fs::exists(aside / "moved" / "archives"));
    }
  }
}

// A snapshot's recorded checksums and, of their keys, the data files (those in a shard folder),
// in the record's order.
std::pair<Checksums, std::vector<std::string>> recorded_data_files(const fs::path& snap) {
  auto checksums = parse_checksums(read_file(snap / kChecksumsFile)).value();
  std::vector<std::string> data;
  for (const auto& [key, digest] : checksums.files)
    if (key.find('/') != std::string::npos) data.push_back(key);
  // `data` holds its own copies of the keys, so moving the checksums out leaves them intact.
  return {std::move(checksums), std::move(data)};
}

TEST(ArchiveVerify, ReportsChangedMissingUnreadableAndKeysOutsideTheSnapshot) {
  Location loc;
  loc.add_backup("DEV", "modern");
  auto info = loc.build("DEV");
  ASSERT_TRUE(info) << info.error();
  fs::path snap = loc.folder(*info);
  auto [checksums, data] = recorded_data_files(snap);
  // Four separate files, one for each kind of damage, so that no damage hides another.
  ASSERT_GE(data.size(), 4u);
  const std::string altered = data[0], gone = data[1], fifo = data[2], upper = data[3];
  write_file(snap / altered, read_file(snap / altered) + "x");
  fs::remove(snap / gone);
  fs::remove(snap / fifo);
  // The path still exists but is no regular file: it has to come out as changed, and verifying
  // must not block on opening a FIFO that nobody writes to.
  ASSERT_EQ(::mkfifo((snap / fifo).c_str(), 0600), 0);
  // The file is untouched; only its recorded digest is put in capitals. Digests are compared as
  // text, so this entry counts as changed.
  for (auto& c : checksums.files[upper]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Keys naming files outside: a bait file that must not be read.
  write_file(loc.root() / "bait", "bait");
  // Joining an absolute path to a folder drops the folder, so this key would name the real system
  // file if it were used unchecked.
  checksums.files["/etc/hostname"] = "0";
  // The snapshot is three levels below the root (archives, DEV, timestamp), so three steps up
  // reach the bait. The next key first undoes "Info.plist" and then takes the same three steps.
  checksums.files["../../../bait"] = "0";
  checksums.files["Info.plist/../../../../bait"] = "0";
  fs::remove(snap / kChecksumsFile);
  write_file(snap / kChecksumsFile, write_checksums(checksums));

  // Without a gap between events, every entry has its own, the missing ones too.
  Events events;
  auto r = verify_snapshot_folder(snap, info->id, events.sink(), std::chrono::nanoseconds(0));
  ASSERT_TRUE(r) << r.error();
  // The same folder found through its id must give the same report as when it is passed directly.
  auto through_command = verify_archive_in(info->id, nullptr);
  ASSERT_TRUE(through_command) << through_command.error();
  EXPECT_EQ(to_json(*through_command), to_json(*r));
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(r->has_baseline);
  // Each recorded entry counts as checked, the missing ones and the keys that lead outside
  // included.
  EXPECT_EQ(r->checked, checksums.files.size());
  std::vector<std::string> changed = {altered, fifo, upper};
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(r->changed, changed);
  // Keys that lead outside are reported as missing, although the bait exists. Had it been read,
  // its bytes would not match the digest "0" and it would be listed as changed.
  std::vector<std::string> missing = {"../../../bait", "/etc/hostname", gone,
                                      "Info.plist/../../../../bait"};
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(r->missing, missing);
  ASSERT_EQ(events.list.size(), r->checked);
  for (std::size_t i = 0; i < events.list.size(); ++i) EXPECT_EQ(events.list[i]["done"], i + 1);

  // Three cases that must stay apart: a record that can't be parsed is an error, an empty map
  // verifies with nothing checked, and no record at all is an answer with both ok and has_baseline
  // false.
  write_file(snap / kChecksumsFile, "{\"algo\":\"sha256\"}");
  auto invalid = verify_archive_in(info->id, nullptr);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "checksums.json is invalid: missing field `files`");
  write_file(snap / kChecksumsFile, R"({"algo":"sha256","files":{}})");
  events.list.clear();
  auto empty = verify_archive_in(info->id, events.sink());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ok && empty->has_baseline && empty->checked == 0);
  fs::remove(snap / kChecksumsFile);
  auto none = verify_archive_in(info->id, events.sink());
  ASSERT_TRUE(none);
  EXPECT_EQ(to_json(*none).dump(),
            R"({"ok":false,"has_baseline":false,"checked":0,"changed":[],"missing":[]})");
  // Not cleared since the empty map was verified, so this covers both runs: with no entries there
  // is no event, not even a closing one.
  EXPECT_TRUE(events.list.empty());

  // The last id also lacks its "@", yet the complaint is about the device id: that part is checked
  // first.
  for (auto [id, text] : std::vector<std::pair<std::string, std::string>>{
           {"DEV", "Not an archive id (need <udid>@<timestamp>)."},
           {"DEV@2000-01-01_000000", "That archive no longer exists."},
           {"a/b", "Invalid device id: \"a/b\""}}) {
    auto failed = verify_archive_in(id, nullptr);
    ASSERT_FALSE(failed) << id;
    EXPECT_EQ(failed.error(), text);
  }
}

// A folder of `count` files of one content under `count` checksum keys, the digest from
// sha256sum.
fs::path folder_of_same_files(const fs::path& folder, int count) {
  fs::create_directories(folder);
  write_file(folder / "content", std::string(1000, 'q'));
  // One run of sha256sum serves every key, because all the files hold the same bytes.
  std::string digest =
      test::run_process({"sha256sum", (folder / "content").string()}).out.substr(0, 64);
  Checksums checksums;
  for (int i = 0; i < count; ++i) {
    // Spread over up to 256 shard folders: i = 300 gives 300 % 256 = 44, so the key is
    // "2c/f00300".
    std::string key = fmt::format("{:02x}/f{:05}", i % 256, i);
    fs::create_directories(folder / key.substr(0, 2));
    fs::copy_file(folder / "content", folder / key);
    checksums.files[key] = digest;
  }
  fs::remove(folder / "content");
  write_file(folder / kChecksumsFile, write_checksums(checksums));
  return folder;
}

// The page gets the first and the last entry's event always, and between them events spaced by
// the gap (measured here from one delivery to the next), never one per file.
TEST(ArchiveVerify, ProgressEventsComeFirstLastAndSpacedBetween) {
  test::TempDir dir;
  fs::path many = folder_of_same_files(dir / "many", 3000);
  fs::path one = folder_of_same_files(dir / "one", 1);
  using std::chrono::nanoseconds;
  // Compared as dumped text, so the order of the fields counts too. The id belongs to no location:
  // the folder is passed directly, and the id only comes back in the events.
  auto payload = [](uint64_t done, uint64_t total) {
    return Json({{"id", "D@t"}, {"done", done}, {"total", total}}).dump();
  };
  auto dumps = [](const Events& events) {
    std::vector<std::string> out;
    for (const Json& e : events.list) out.push_back(e.dump());
    return out;
  };

  // With no gap asked for, each of the 3000 entries has its own event, in order.
  Events every;
  ASSERT_TRUE(verify_snapshot_folder(many, "D@t", every.sink(), nanoseconds(0))->ok);
  std::vector<std::string> each;
  for (uint64_t i = 1; i <= 3000; ++i) each.push_back(payload(i, 3000));
  EXPECT_EQ(dumps(every), each);

  // An hour is longer than the whole run, so only the two ends are left. With a single entry the
  // first is also the last, and it must be sent once, not twice.
  for (auto [folder, expected] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
           {many, {payload(1, 3000), payload(3000, 3000)}}, {one, {payload(1, 1)}}}) {
    Events ends;
    ASSERT_TRUE(verify_snapshot_folder(folder, "D@t", ends.sink(), std::chrono::hours(1))->ok);
    EXPECT_EQ(dumps(ends), expected) << folder;
  }

  const auto gap = std::chrono::microseconds(500);
  std::vector<std::chrono::steady_clock::time_point> received;
  std::vector<uint64_t> done;
  auto r = verify_snapshot_folder(
      many, "D@t",
      [&](const Json& e) {
        // The time is taken before anything else in the callback, so that storing the number does
        // not add to the measured gap.
        received.push_back(std::chrono::steady_clock::now());
        done.push_back(e["done"].get<uint64_t>());
      },
      gap);
  ASSERT_TRUE(r && r->ok);
  // Without an event in between, the loop below would have no gap to check and would pass for
  // nothing.
  ASSERT_GE(done.size(), 3u) << "no event between the first and the last";
  EXPECT_EQ(done.front(), 1u);
  EXPECT_EQ(done.back(), 3000u);
  for (std::size_t i = 1; i < done.size(); ++i) {
    EXPECT_LT(done[i - 1], done[i]);
    // The last event is sent whatever the time since the one before, so its gap is not checked.
    // With events at 1, 40 and 3000, the order is checked twice but the gap only for 40.
    if (i + 1 < done.size()) {
      EXPECT_GE(received[i] - received[i - 1], gap) << i;
    }
  }
}

// A snapshot that only lost a file, none changed, is not intact.
TEST(ArchiveVerify, AFileMissingAloneMakesTheSnapshotFail) {
  Location loc;
  loc.add_backup("DEV", "modern");
  auto info = loc.build("DEV");
  ASSERT_TRUE(info) << info.error();
  fs::path snap = loc.folder(*info);
  auto [checksums, data] = recorded_data_files(snap);
  ASSERT_FALSE(data.empty());
  const std::string gone = data.back();
  fs::remove(snap / gone);

  auto r = verify_archive_in(info->id, nullptr);
  ASSERT_TRUE(r) << r.error();
  // The whole report is compared: the lost file still counts in `checked`, and it appears under
  // missing and nowhere else.
  EXPECT_EQ(to_json(*r), (Json{{"ok", false},
                               {"has_baseline", true},
                               {"checked", checksums.files.size()},
                               {"changed", Json::array()},
                               {"missing", Json::array({gone})}}));
}

// A second snapshot of a device: a copy of a built one under another timestamp.
ArchiveInfo copy_snapshot(const Location& loc, const ArchiveInfo& from, const std::string& ts,
                          int64_t created_ms) {
  fs::copy(loc.folder(from), loc.snapshots(from.udid) / ts, fs::copy_options::recursive);
  // The id is made of the udid and the timestamp, so it has to change along with the folder name.
  // checksums.json needs no change, since it does not cover archive.json, the one file rewritten
  // here.
  ArchiveInfo info = from;
  info.timestamp = ts;
  info.id = from.udid + "@" + ts;
  info.created_ms = created_ms;
  fs::remove(loc.snapshots(from.udid) / ts / "archive.json");
  write_file(loc.snapshots(from.udid) / ts / "archive.json", backup::archive::write_indented(info));
  return info;
}

TEST(ArchiveListing, ListsConnectedLocationsAndUnpluggedOnesFromTheIndex) {
  Location loc;
  loc.add_backup("DEV", "modern");
  auto first = loc.build("DEV");
  ASSERT_TRUE(first) << first.error();
  copy_snapshot(loc, *first, "2099-01-01_000000", first->created_ms + 1000);
  // Neither of these two may be listed: a folder without archive.json among the snapshots, and a
  // plain file where a device's folder would be.
  fs::create_directories(loc.snapshots("DEV") / "leftover");
  write_file(loc.root() / "archives" / "FILE", "not a device");
  // The live-backup half of the index survives the archive listing.
  ASSERT_TRUE(backup::index::update([&](backup::index::Index& index) {
    backup::KnownBackup device;
    device.udid = "DEV";
    index.entry(loc.root().string()).devices.push_back(device);
  }));

  auto listed = list_archives();
  ASSERT_EQ(listed.size(), 2u);
  // Newest first; the copy is later by its timestamp and by its created_ms.
  EXPECT_EQ(listed[0].id, "DEV@2099-01-01_000000");
  EXPECT_EQ(listed[1].id, first->id);
  for (const auto& a : listed) {
    EXPECT_TRUE(a.connected);
    EXPECT_EQ(a.location, loc.root().string());
  }
  // Loaded again from the disk, to see that listing the archives kept the device entry added
  // above.
  EXPECT_EQ(backup::index::load().entry(loc.root().string()).devices.size(), 1u);

  fs::path away = loc.root().string() + ".away";
  // Renaming the root stands in for unplugging: the recorded path leads nowhere, so what is listed
  // next can only come from the index.
  fs::rename(loc.root(), away);
  auto unplugged = list_archives();
  ASSERT_EQ(unplugged.size(), 2u);
  EXPECT_EQ(unplugged[0].id, "DEV@2099-01-01_000000");
  for (const auto& a : unplugged) {
    EXPECT_FALSE(a.connected);
    // The entry keeps the path where the location was last seen, not the one it was moved to.
    EXPECT_EQ(a.location, loc.root().string());
  }
  fs::rename(away, loc.root());
  EXPECT_TRUE(list_archives().at(0).connected);
  EXPECT_EQ(backup::index::load().entry(loc.root().string()).devices.size(), 1u);
}

TEST(ArchiveDelete, TheLastSnapshotTakesTheLiveBackupWithIt) {
  Location loc;
  loc.add_backup("DEV", "modern");
  auto first = loc.build("DEV");
  ASSERT_TRUE(first) << first.error();
  // Created at 1 ms, so by that field the copy is the older one although its timestamp is later.
  // It is deleted first, and what matters is only that another snapshot remains.
  auto second = copy_snapshot(loc, *first, "2099-01-01_000000", 1);

  auto kept = delete_archive_in(second.id);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(kept->removed_live_backup);
  EXPECT_TRUE(fs::exists(loc.root() / "DEV"));
  EXPECT_FALSE(fs::exists(loc.folder(second)));
  EXPECT_TRUE(fs::exists(loc.folder(*first)));

  auto again = delete_archive_in(second.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "That archive no longer exists.");
  auto live_id = delete_archive_in("DEV");
  ASSERT_FALSE(live_id);
  EXPECT_EQ(live_id.error(), "Not an archive id (need <udid>@<timestamp>).");
  // "archives" is the folder that holds the snapshots themselves, so it is refused as a device
  // even in an id of the right form.
  auto refused = delete_archive_in("archives@x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid archive id: \"archives@x\"");

  auto last = delete_archive_in(first->id);
  ASSERT_TRUE(last) << last.error();
  EXPECT_TRUE(to_json(*last).dump() == R"({"removed_live_backup":true})");
  EXPECT_FALSE(fs::exists(loc.root() / "DEV"));
  EXPECT_FALSE(fs::exists(loc.snapshots("DEV")));
  // Only the device's own folder goes; the shared one above it stays, though it is now empty.
  EXPECT_TRUE(fs::exists(loc.root() / "archives"));
}

TEST(ArchiveDelete, ALeftoverIsNoSnapshotAndNoLiveBackupMeansFalse) {
  Location loc;
  loc.add_backup("DEV", "modern");
  auto first = loc.build("DEV");
  ASSERT_TRUE(first) << first.error();
  fs::create_directories(loc.snapshots("DEV") / "leftover");
  auto r = delete_archive_in(first->id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->removed_live_backup);
  // The leftover has no archive.json, so it did not count as a remaining snapshot and the live
  // backup went. It is not deleted either, which is why the device's folder is still there.
  EXPECT_EQ(names_in(loc.snapshots("DEV")), std::vector<std::string>{"leftover"});

  // No live backup in the location: false, and the emptied snapshots folder goes.
  fs::path orphan = loc.snapshots("GONE") / "2000-01-01_000000";
  fs::create_directories(orphan);
  // An empty record is enough here: the delete goes by the folder and the presence of the file,
  // not by the fields in it.
  write_file(orphan / "archive.json", "{}");
  auto none = delete_archive_in("GONE@2000-01-01_000000");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->removed_live_backup);
  EXPECT_FALSE(fs::exists(loc.snapshots("GONE")));
}

// What a folder holds, by relative path with each file's size: short to print on a failure.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  // The hash catches a change that keeps a file's size, which name and size alone would miss.
  for (const auto& [name, bytes] : test::snapshot_tree(dir)) out.push_back(name + " " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes)));
  return out;
}

// Links planted at each level of a location (archives/, archives/<udid>) and of a backup (a
// shard folder, a stored file) lead outside: nothing there is read, copied or removed.
TEST(ArchiveLinks, NothingOutsideTheLocationIsReadCopiedOrRemoved) {
  const std::string kSecret = "OUTSIDE-SECRET-BYTES";
  for (const std::string level : {"archives", "archives/DEV"}) {
    SCOPED_TRACE(level);
    Location loc;
    test::TempDir outside;
    loc.add_backup("DEV", "modern");
    auto built = loc.build("DEV");
    ASSERT_TRUE(built) << built.error();
    const fs::path bundle = outside / "bundle.zip";
    // Zipped while the snapshot is still reachable by a real path; the import further down needs a
    // good bundle, so that the link is what stands in its way.
    ASSERT_TRUE(zip_dir(loc.folder(*built), bundle, {}));
    fs::path inside = loc.root() / level;
    // A linked, empty folder first: a build must not write through it.
    fs::path moved = loc.root() / "moved-away";
    fs::rename(inside, moved);
    fs::create_directories(outside / "target");
    fs::create_symlink(outside / "target", inside);
    // Recorded once the bundle, the target and the link are in place, so that any later difference
    // comes from the calls under test.
    auto tree = listing(outside.path());
    EXPECT_FALSE(loc.build("DEV"));
    EXPECT_EQ(listing(outside.path()), tree);
    // Then the real snapshots behind the link: not listed, found, deleted or imported into.
    fs::remove(outside / "target");
    fs::rename(moved, outside / "target");
    tree = listing(outside.path());
    EXPECT_TRUE(list_archives_in(loc.root()).empty());
    EXPECT_FALSE(find_snapshot(built->id));
    EXPECT_FALSE(verify_archive_in(built->id, nullptr));
    EXPECT_FALSE(delete_archive_in(built->id));
    EXPECT_FALSE(import_archive_in(loc.root(), bundle, [](const fs::path&) { return std::optional<uint64_t>(1ull << 40); }));
    EXPECT_EQ(listing(outside.path()), tree);
    // Deleting the only snapshot would normally take the live backup too; a refused delete must
    // leave it alone.
    EXPECT_TRUE(fs::exists(loc.root() / "DEV"));
  }

  for (const std::string level : {"shard folder", "stored file"}) {
    SCOPED_TRACE(level);
    Location loc;
    test::TempDir outside;
    fs::path dev = loc.add_backup("DEV", "modern");
    auto first = loc.build("DEV");
    ASSERT_TRUE(first) << first.error();
    // A stored file that snapshots copy, other than the Messages database.
    auto opened = backup::OpenBackup::open_with_keys(dev, nullptr);
    ASSERT_TRUE(opened) << opened.error();
    // The Messages database is left out of the choice because a backup without it can't be
    // archived, and the second build below has to succeed.
    std::string sms = (*opened->lookup("HomeDomain", "Library/SMS/sms.db"))->filename();
    std::string key;
    for (const auto& k : files_below(loc.folder(*first)))
      if (k.find('/') != std::string::npos && fs::path(k).filename() != sms) key = k;
    ASSERT_FALSE(key.empty());
    // Removed so that the second build's snapshot is the device's only one, and deleting it takes
    // the live backup as well.
    fs::remove_all(loc.folder(*first));
    auto db = sqlite::open_backup_db(dev / "Manifest.db");
    ASSERT_TRUE(db) << db.error();
    // The key's last part is the file's fileID; the manifest turns it back into the domain and
    // path that lookup() takes.
    auto row = db->prepare("SELECT domain, relativePath FROM Files WHERE fileID = ?");
    ASSERT_TRUE(row && row->bind_text(1, fs::path(key).filename().string()) && row->step_to_row());
    std::string domain = row->column_text(0).value(), relative = row->column_text(1).value();

    fs::path shard = dev / fs::path(key).parent_path();
    // In both cases the path in the backup still resolves, now to the marker text outside, and the
    // manifest still has its row. Only noticing the link can keep the file from being found.
    if (level == "shard folder") {
      fs::rename(shard, outside / "shard");
      write_file(outside / "shard" / fs::path(key).filename(), kSecret);
      fs::create_symlink(outside / "shard", shard);
    } else {
      fs::rename(dev / key, outside / "stored");
      write_file(outside / "stored", kSecret);
      fs::create_symlink(outside / "stored", dev / key);
    }
    auto tree = listing(outside.path());
    auto reopened = backup::OpenBackup::open_with_keys(dev, nullptr);
    ASSERT_TRUE(reopened) << reopened.error();
    auto found = reopened->lookup(domain, relative);
    ASSERT_TRUE(found) << found.error();
    // A linked file counts as absent: the lookup succeeds with no result, while asking for the raw
    // file by its id fails.
    EXPECT_FALSE(found->has_value()) << found->value();
    EXPECT_FALSE(reopened->raw_file(fs::path(key).filename().string()));

    auto second = loc.build("DEV");
    ASSERT_TRUE(second) << second.error();
    auto copied = files_below(loc.folder(*second));
    // The build leaves the linked file out and goes on; it does not fail over it.
    EXPECT_EQ(copied.count(key), 0u);
    for (const auto& k : copied)
      EXPECT_EQ(read_file(loc.folder(*second) / k).find(kSecret), std::string::npos) << k;
    // The last snapshot takes the live backup, with the link in it, but nothing it leads to.
    auto deleted = delete_archive_in(second->id);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(deleted->removed_live_backup);
    EXPECT_FALSE(fs::exists(dev));
    // The link went with the backup, while the folder or file it led to is as it was.
    EXPECT_EQ(listing(outside.path()), tree);
  }
}

}  // namespace
}  // namespace qv::archives

namespace qv::archives {
namespace {

// The commands through qv-dev: reply shapes, the progress events, and the refusals.
TEST(ArchiveCommands, BuildListVerifyDeleteThroughTheDispatcher) {
  Location loc;
  loc.add_backup("DEV", "modern");
  // Each command runs in a process of its own, so they share only what is on the disk.
  auto invoke = [](const char* name, const Json& args) {
    return test::run_process({QV_QV_DEV, "invoke", name, args.dump()});
  };
  auto built = invoke("archive_backup", {{"udid", "DEV"}});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  // The reply is one line of JSON; its newline is cut off before the strict parse.
  auto answer = json::parse_strict(built.out.substr(0, built.out.size() - 1)).value();
  const Json& info = answer["value"];
  std::string id = info["id"].get<std::string>();
  // The build's own reply leaves these two unset; the listing is what fills them in.
  EXPECT_EQ(info["location"], "");
  EXPECT_EQ(info["connected"], false);

  auto listed = invoke("list_archives", Json::object());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"id\":\"" + id + "\""), std::string::npos) << listed.out;

  auto verified = invoke("verify_archive", {{"id", id}});
  ASSERT_EQ(verified.exit_code, 0) << verified.err;
  // Every file of the snapshot but its two records is checked; the events run from the first
  // entry to the last.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(loc.snapshots("DEV") /
                                                        info["timestamp"].get<std::string>()))
    files += e.is_regular_file() ? 1 : 0;
  const std::string checked = std::to_string(files - 2);
  const std::string event =
      "{\"event\":\"verify-progress\",\"payload\":{\"id\":\"" + id + "\",\"done\":";
  // Progress lines come before the reply, so the output begins with an event. The next check pins
  // that one to done 1, and the one after pins the last event directly to the reply.
  EXPECT_EQ(verified.out.find(event), 0u) << verified.out;
  EXPECT_EQ(verified.out.find(event + "1,\"total\":" + checked + "}}\n"), 0u) << verified.out;
  EXPECT_NE(verified.out.find(event + checked + ",\"total\":" + checked +
                              "}}\n{\"ok\":true,\"value\":"
                              "{\"ok\":true,\"has_baseline\":true,\"checked\":" +
                              checked + ",\"changed\":[],\"missing\":[]}}\n"),
            std::string::npos)
      << verified.out;

  // The messages are searched for inside JSON output, so the quotes around the id appear there
  // with a backslash. The reserved folder name is refused in capitals as well.
  for (auto [name, args, error] : std::vector<std::tuple<const char*, Json, std::string>>{
           {"archive_backup", {{"udid", id}}, "Can't archive an archive. Open the live backup instead."},
           {"archive_backup", {{"udid", "ARCHIVES"}}, "Invalid device id: \\\"ARCHIVES\\\""},
           {"verify_archive", {{"id", "DEV"}}, "Not an archive id (need <udid>@<timestamp>)."}}) {
    auto r = invoke(name, args);
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_NE(r.out.find(error), std::string::npos) << r.out;
  }

  auto deleted = invoke("delete_archive", {{"id", id}});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "{\"ok\":true,\"value\":{\"removed_live_backup\":true}}\n");
  EXPECT_FALSE(fs::exists(loc.root() / "DEV"));
}

// A build killed at any moment leaves no snapshot or a whole one that verifies, and the next
// start removes what the killed build left.
TEST(ArchiveKill, AKilledBuildLeavesAWholeSnapshotOrNoneAndStartUpClearsTheRest) {
  Location loc;
  loc.add_backup("DEV", "modern");
  // argv points into this string's buffer, so it has to outlive every spawn below.
  std::string args = Json{{"udid", "DEV"}}.dump();
  std::vector<char*> argv = {const_cast<char*>(QV_QV_DEV), const_cast<char*>("invoke"),
                             const_cast<char*>("archive_backup"), args.data(), nullptr};
  auto spawn = [&] {
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output is discarded, since only the files left behind matter; errors still reach
    // the test's own output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid, QV_QV_DEV, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  auto started = std::chrono::steady_clock::now();
  pid_t whole = spawn();
  int status = 0;
  ASSERT_EQ(::waitpid(whole, &status, 0), whole);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The length of one undisturbed build sets the range for the kill points. Its snapshot is then
  // removed, so that the first round starts with none.
  auto full = std::chrono::steady_clock::now() - started;
  fs::remove_all(loc.root() / "archives");

  // The fixed seed repeats the same delays on each run; where in a build they land still depends
  // on the machine.
  std::mt19937_64 random(20261216);
  std::uniform_int_distribution<int64_t> point(
      0, std::chrono::duration_cast<std::chrono::microseconds>(full).count());
  int whole_snapshots = 0;
  for (int round = 0; round < 50; ++round) {
    pid_t pid = spawn();
    ::usleep(static_cast<useconds_t>(point(random)));  // the kill point, not a wait for a state
    ::kill(pid, SIGKILL);
    // The process has to be gone before the sweep, or it could still be writing, or holding the
    // device's lock, while its leftovers are cleared.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    clear_interrupted_builds();
    // No snapshot is a valid outcome too, and then the loop has nothing to check. Hidden names are
    // listed, so a temporary folder that survived the sweep fails the first check.
    for (const auto& name : names_in(loc.snapshots("DEV"))) {
      ASSERT_NE(name.rfind(".tmp-", 0), 0u) << "round " << round;
      auto r = verify_archive_in("DEV@" + name, nullptr);
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->ok && r->has_baseline) << "round " << round << " " << name;
      ++whole_snapshots;
    }
    auto temp = platform::private_temp_root();
    ASSERT_TRUE(temp);
    for (const auto& name : names_in(*temp))
      EXPECT_EQ(name.find("quillvault-manifest-"), std::string::npos) << name;
    // The live backup stays, so each round builds from the same source and a snapshot found next
    // time belongs to that round.
    fs::remove_all(loc.root() / "archives");
  }
  // Recorded, not asserted: how many builds finish before their kill depends on timing.
  RecordProperty("whole_snapshots", whole_snapshots);
}

}  // namespace
}  // namespace qv::archives
