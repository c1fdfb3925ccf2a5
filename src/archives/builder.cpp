// Building a snapshot, step by step: estimate and space check, the temporary folder under the
// device's lock, the copied files and reduced manifest, the reopening check, the two records,
// and the rename that publishes it all at once.
#include "archives/builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "archives/checksums.h"
#include "archives/device_lock.h"
#include "archives/files.h"
#include "backup/work_folder.h"
#include "messages/sms_db.h"
#include "messages/stats.h"
#include "platform/temp_root.h"
#include "settings/locations.h"
#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/sqlite.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace qv::archives {
namespace fs = std::filesystem;

namespace {

// Numbers the temporary manifests of this process, so builds never share one.
std::atomic<uint64_t> manifest_seq{0};

// The source index read-only, without the deadline of a lookup: a build reads every row once.
Result<sqlite::Database> open_source_index(const backup::OpenBackup& source) {
  const char* prefix = "Unable to open source Manifest.db: ";
  auto held = source.hold_current_copies();
  if (!held) return fail(prefix + held.error());
  auto db = source.open_manifest_index();
  if (!db) return fail(prefix + db.error());
  return db;
}

// <xx> of a data file: its first two characters, or the whole fileID when shorter. fileIDs that
// reach this point are ASCII letters and digits, so two bytes are two characters.
std::string shard_of(const std::string& file_id) {
  return file_id.size() < 2 ? file_id : file_id.substr(0, 2);
}

// The nearest existing folder of `dir` or its ancestors, for the free-space question.
std::optional<fs::path> existing_ancestor(fs::path dir) {
  for (;;) {
    std::error_code ec;
    if (fs::exists(dir, ec)) return dir;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

// Removes a build's leftovers on every way out: the temporary snapshot folder (unless kept),
// through the snapshots folder as it was opened (wherever that went meanwhile), and the
// decrypted work folder that reopening it made.
// The work folder is named while the temporary folder exists, as its canonical path names it.
struct BuildCleanup {
  BuildCleanup(int snapshots_fd, fs::path dir, bool encrypted)
      : snapshots(snapshots_fd), temp_dir(std::move(dir)) {
    if (!encrypted) return;
    if (auto named = backup::reader::work_dir_for(temp_dir)) work_dir = *named;
  }
  BuildCleanup(const BuildCleanup&) = delete;
  BuildCleanup& operator=(const BuildCleanup&) = delete;
  int snapshots;
  fs::path temp_dir;
  std::optional<fs::path> work_dir;
  bool remove_temp = true;
  ~BuildCleanup() {
    if (work_dir) backup::reader::delete_work_dir(*work_dir);
    // A failure leaves a folder the next start removes.
    if (remove_temp) (void)util::remove_beneath(snapshots, temp_dir.filename());
  }
};

// The stored file <xx>/<fileID> (`relative`) of the live backup, whose folder `live` is open,
// opened for reading: only a regular file reached through no link (a link, FIFO or device
// counts as absent, and is not opened). None when absent; a failure to open a file that is
// there is "Couldn't open {}: {}".
Result<std::optional<util::UniqueFd>> open_stored(int live, const backup::OpenBackup& source,
                                                  const std::string& file_id,
                                                  const std::string& relative) {
  using None = std::optional<util::UniqueFd>;
  struct stat st {};
  if (live < 0 || !source.stored_path(file_id)) return None{};
  if (::fstatat(live, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return None{};
  util::UniqueFd fd(open_regular_beneath(live, relative));
  if (fd) return None(std::move(fd));
  // A link as the shard folder, or the file gone or replaced by something else since.
  if (errno == ELOOP || errno == ENOENT || errno == ENOTDIR || errno == EXDEV || errno == EINVAL)
    return None{};
  return fail(fmt::format("Couldn't open {}: {}",
                          util::from_utf8_lossy((source.dir() / relative).native()),
                          util::os_error_text(errno)));
}

// Copies one top-level file of the live backup into the snapshot.
Status<> copy_top_file(const fs::path& from, const fs::path& to, const std::string& name) {
  auto copied = copy_and_hash(from, to);
  if (!copied) return fail(fmt::format("Couldn't copy {}: {}", name, copied.error()));
  return ok();
}

struct DataFiles {
  std::map<std::string, std::string> digests;
  uint64_t count = 0;
  uint64_t bytes = 0;
};

// A row of the source manifest's Files table, kept as it is in the snapshot's.
struct ManifestRow {
  std::string file_id;
  std::string domain;
  std::string relative_path;
  int64_t flags = 0;
  std::optional<std::string> file;
};

ManifestRow read_manifest_row(sqlite::RowReader& r) {
  ManifestRow row;
  row.file_id = r.text(0);
  row.domain = r.text(1);
  row.relative_path = r.text(2);
  row.flags = r.i64(3);
  row.file = r.blob_or_null(4);
  return row;
}

Status<> insert_manifest_row(sqlite::Statement& insert, const ManifestRow& row) {
  QV_TRY(insert.reset());
  QV_TRY(insert.bind_text(1, row.file_id));
  QV_TRY(insert.bind_text(2, row.domain));
  QV_TRY(insert.bind_text(3, row.relative_path));
  QV_TRY(insert.bind_i64(4, row.flags));
  QV_TRY(row.file ? insert.bind_blob(5, *row.file) : insert.bind_null(5));
  return sqlite::for_each_row(insert, [](sqlite::RowReader&) {});  // an insert gives no rows
}

// One row of the source manifest into the snapshot's, and for a file (flags 1) whose stored
// bytes are in the live backup (`live`, open), those bytes as they are into
// D/<xx>/<fileID> (D `temp_dir`, open as `temp_fd`), also for an encrypted backup.
Status<> copy_row(const ManifestRow& row, sqlite::Statement& insert, int live,
                  const backup::OpenBackup& source, int temp_fd, const fs::path& temp_dir,
                  std::set<std::string>& shards_made, DataFiles& files) {
  if (auto inserted = insert_manifest_row(insert, row); !inserted)
    return fail("inserting archive manifest row: " + inserted.error());
  if (row.flags != 1) return ok();
  std::string shard = shard_of(row.file_id);
  std::string relative = fmt::format("{}/{}", shard, row.file_id);
  QV_TRY_ASSIGN(auto stored, open_stored(live, source, row.file_id, relative));
  if (!stored) return ok();
  fs::path shard_dir = temp_dir / shard;
  // The temporary folder is new and ours: a shard made once is there for the next file.
  if (!shards_made.contains(shard)) {
    auto made = util::make_dirs_beneath(temp_fd, shard, 0777);
    if (!made) return fail("Couldn't create shard dir: " + made.error());
    shards_made.insert(shard);
  }
  QV_TRY_ASSIGN(auto copied,
                copy_and_hash_fd(stored->get(), source.dir() / relative, shard_dir / row.file_id));
  files.digests[relative] = copied.sha256;
  files.count += 1;
  files.bytes += copied.bytes;
  return ok();
}

// Steps 4 to 10: the reduced manifest with every matching row, and the data files those rows
// name, into D; then D/Manifest.db (encrypted again for an encrypted source).
Result<DataFiles> copy_rows_and_files(const backup::OpenBackup& source, const fs::path& temp_dir,
                                      const std::string& timestamp) {
  QV_TRY_ASSIGN(auto src, open_source_index(source));

  uint64_t seq = manifest_seq.fetch_add(1);
  // Made private before SQLite opens it: its journal takes the same mode.
  auto made = platform::create_private_file(
      fmt::format("{}{}-{}-{}", platform::kManifestFilePrefix, ::getpid(), timestamp, seq), ".db");
  if (!made) return fail("Unable to create archive Manifest.db: " + made.error());
  fs::path manifest = made->path;
  made->fd.reset();
  std::error_code ec;
  DataFiles files;
  std::set<std::string> shards_made;
  util::UniqueFd live(::open(source.dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Shard folders are made in D as it stands now, never again along its path.
  auto temp_fd = util::open_folder(temp_dir);
  if (!temp_fd) return fail("Couldn't create shard dir: " + temp_fd.error());
  {
    auto db = sqlite::open_own_db(manifest, true);
    if (!db) return fail("Unable to create archive Manifest.db: " + db.error());
    // A scratch file, copied into the snapshot and flushed with it: syncs of its own would only
    // wait for the disk, and a larger page cache (64 MiB) spares it rereading its own indexes.
    auto scratch = db->execute(
        "PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY; PRAGMA cache_size=-65536;");
    if (!scratch) return fail("Unable to create archive Manifest.db: " + scratch.error());
    auto schema = db->execute(
        "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags "
        "INTEGER, file BLOB);"
        "CREATE INDEX FilesDomainIdx ON Files(domain);"
        "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
        "BEGIN;");
    if (!schema) return fail("creating archive manifest schema: " + schema.error());
    auto select = src.prepare(fmt::format(
        "SELECT fileID, domain, relativePath, flags, file FROM Files WHERE {}", kArchiveRowFilter));
    if (!select) return fail("preparing source manifest query: " + select.error());
    auto insert = db->prepare(
        "INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return fail("preparing archive manifest insert: " + insert.error());

    // A failed read of a row is "reading source manifest row: {}"; the copy's own failures are
    // given as they are.
    std::optional<std::string> copy_failure;
    auto walked = sqlite::for_each_row(*select, [&](sqlite::RowReader& r) -> Status<> {
      ManifestRow row = read_manifest_row(r);
      if (!r.ok()) return ok();  // the walk ends with the read's failure
      auto copied =
          copy_row(row, *insert, live.get(), source, temp_fd->get(), temp_dir, shards_made, files);
      if (!copied) copy_failure = copied.error();
      return copied;
    });
    if (!walked)
      return fail(copy_failure ? std::move(*copy_failure)
                               : "reading source manifest row: " + walked.error());
    auto commit = db->execute("COMMIT;");
    if (!commit) return fail("committing archive manifest: " + commit.error());
  }

  fs::path target = temp_dir / "Manifest.db";
  if (!source.decryption()) {
    auto copied = copy_and_hash(manifest, target);
    if (!copied) return fail("Couldn't copy the archive manifest into place: " + copied.error());
  } else {
    auto plain = util::read_file(manifest);
    if (!plain) return fail("Couldn't read the built manifest: " + plain.error());
    QV_TRY_ASSIGN(auto cipher, source.reencrypt_manifest(*plain));
    auto written = write_new_file(target, cipher);
    if (!written) return fail("Couldn't write the encrypted archive manifest: " + written.error());
  }
  fs::remove(manifest, ec);
  return files;
}

// The one number a COUNT(*) query answers.
Result<int64_t> count_of(sqlite::Database& db, std::string_view sql) {
  QV_TRY_ASSIGN(auto query, db.prepare(sql));
  QV_TRY(query.step_to_row());
  sqlite::RowReader r(query);
  int64_t count = r.i64(0);
  return std::move(r).finish(count);
}

// Steps 11 and 12: the snapshot opens like any backup and its Messages database reads.
Result<MessageCounts> reopen_and_count(const fs::path& temp_dir, const Keys& keys) {
  QV_TRY_ASSIGN(auto snapshot, backup::OpenBackup::open_with_keys(temp_dir, keys));
  return count_messages(snapshot, "Archive verification failed reading sms.db: ");
}

}  // namespace

Result<MessageCounts> count_messages(const backup::OpenBackup& snapshot,
                                     std::string_view count_failure_prefix) {
  MessageCounts counts;
  {
    QV_TRY_ASSIGN(auto sms, messages::sms_connection(snapshot));
    auto count = count_of(sms, "SELECT COUNT(*) FROM message");
    if (!count) return fail(std::string(count_failure_prefix) + count.error());
    counts.message_count = *count;
  }
  auto stats = messages::backup_stats_from(snapshot);
  if (stats && stats->chat_count <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    counts.conversations = static_cast<int64_t>(stats->chat_count);
    counts.visible_messages = stats->message_count;
  }
  return counts;
}

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02}_{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

Result<uint64_t> estimate_archive_bytes(const backup::OpenBackup& source) {
  QV_TRY_ASSIGN(auto db, open_source_index(source));
  QV_TRY_ASSIGN(auto query,
                db.prepare(fmt::format("SELECT fileID FROM Files WHERE flags = 1 AND ({})",
                                       kArchiveRowFilter)));
  uint64_t total = 0;
  // Sizes of regular files reached through no link: the shard folders are looked at once each.
  util::UniqueFd live(::open(source.dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::map<std::string, bool> plain_shards;
  QV_TRY(sqlite::for_each_row(query, [&](sqlite::RowReader& r) {
    std::string file_id = r.text(0);
    if (!r.ok() || !live || !source.stored_path(file_id)) return;
    std::string shard = shard_of(file_id);
    struct stat st{};
    auto [known, fresh] = plain_shards.try_emplace(shard, false);
    if (fresh)
      known->second = ::fstatat(live.get(), shard.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode);
    std::string relative = fmt::format("{}/{}", shard, file_id);
    if (known->second && ::fstatat(live.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    }
  }));
  return total;
}

Status<> check_free_space(uint64_t estimate, uint64_t free_bytes) {
  uint64_t needed = estimate > std::numeric_limits<uint64_t>::max() - kSpaceHeadroom
                        ? std::numeric_limits<uint64_t>::max()
                        : estimate + kSpaceHeadroom;
  if (free_bytes >= needed) return ok();
  constexpr double kGiB = 1073741824.0;
  return fail(fmt::format(
      "Not enough free space to archive: this snapshot needs about {:.1f} GB (plus headroom) but "
      "only {:.1f} GB is free. Plug in an external USB drive and choose it under Locations, free "
      "up space, or delete old archives, then try again.",
      static_cast<double>(estimate) / kGiB, static_cast<double>(free_bytes) / kGiB));
}

Result<ArchiveInfo> build_archive_contents(const backup::OpenBackup& source,
                                           const fs::path& backup_dir, const fs::path& temp_dir,
                                           const std::string& udid, const std::string& timestamp,
                                           const Keys& keys) {
  auto plist = copy_and_hash(backup_dir / "Manifest.plist", temp_dir / "Manifest.plist");
  if (!plist) return fail("Couldn't copy Manifest.plist: " + plist.error());
  for (const char* name : {"Status.plist", "Info.plist"}) {
    // A missing file is skipped; so is anything but a regular file.
    if (!util::is_beneath_without_links(backup_dir, backup_dir / name, S_IFREG)) continue;
    QV_TRY(copy_top_file(backup_dir / name, temp_dir / name, name));
  }

  QV_TRY_ASSIGN(auto files, copy_rows_and_files(source, temp_dir, timestamp));
  QV_TRY_ASSIGN(auto counts, reopen_and_count(temp_dir, keys));

  Checksums checksums;
  checksums.files = std::move(files.digests);
  for (const char* name : {"Manifest.plist", "Status.plist", "Info.plist", "Manifest.db"}) {
    std::error_code probe;
    if (!fs::exists(fs::symlink_status(temp_dir / name, probe))) continue;
    QV_TRY_ASSIGN(auto digest, sha256_file(temp_dir / name));
    checksums.files[name] = std::move(digest);
  }
  auto written = write_new_file(temp_dir / kChecksumsFile, write_checksums(checksums));
  if (!written) return fail(fmt::format("Couldn't write {}: {}", kChecksumsFile, written.error()));

  ArchiveInfo info;
  info.id = fmt::format("{}@{}", udid, timestamp);
  info.udid = udid;
  info.timestamp = timestamp;
  info.created_ms = util::now_ms();
  info.message_count = counts.message_count;
  info.conversation_count = counts.conversations;
  info.visible_message_count = counts.visible_messages;
  info.file_count = files.count;
  info.total_bytes = files.bytes;
  info.encrypted = source.decryption().has_value();
  written = write_new_file(temp_dir / "archive.json", backup::archive::write_indented(info));
  if (!written) return fail("Couldn't write archive.json: " + written.error());
  // Every copied file, record and folder entry is on disk before the rename publishes them.
  auto flushed = flush_volume(temp_dir);
  if (!flushed) return fail("Couldn't write archive.json: " + flushed.error());
  return info;
}

namespace {

// create_archive_in_with_keys in the location open as `root_fd`, whose path is `location`.
Result<ArchiveInfo> create_archive_in_location(int root_fd, const fs::path& location,
                                               const fs::path& backup_dir,
                                               const fs::path& snapshots_dir,
                                               const std::string& udid, const Keys& keys) {
  QV_TRY_ASSIGN(auto source, backup::OpenBackup::open_with_keys(backup_dir, keys));
  // A snapshot is a reduced Manifest.db with its rows; a backup indexed by Manifest.mbdb has none.
  if (source.mbdb()) return fail(std::string(kLegacyNotArchived));

  QV_TRY_ASSIGN(auto estimate, estimate_archive_bytes(source));
  if (auto probe = existing_ancestor(snapshots_dir)) {
    auto free_bytes = settings::free_space(probe->string());
    if (!free_bytes) return fail("Couldn't check free disk space.");
    QV_TRY(check_free_space(estimate, *free_bytes));
  }

  // Held to the end: no other build or delete of this device runs meanwhile, in any process.
  QV_TRY_ASSIGN(DeviceLock lock, DeviceLock::acquire(udid));
  // The wait may have been long: a location gone meanwhile gets nothing made at its path.
  if (!util::still_names(root_fd, location)) return fail(settings::kLocationNotConnected);

  std::string timestamp = local_timestamp();
  fs::path final_dir = snapshots_dir / timestamp;
  std::error_code probe;  // lstat's answer: a link there counts as taken
  if (fs::exists(fs::symlink_status(final_dir, probe)))
    return fail("An archive was just created. Wait a moment and try again.");
  const std::string temp_name = fmt::format(".tmp-{}", timestamp);
  fs::path temp_dir = snapshots_dir / temp_name;
  // The snapshots folder is <location>/archives/<udid>: made one level at a time below the
  // location, neither part a link that would put the copy (and later deletions) outside it.
  auto snapshots =
      util::make_dirs_beneath(root_fd, snapshots_dir.lexically_relative(location).native(), 0777);
  if (!snapshots) return fail("Couldn't create archive dir: " + snapshots.error());
  struct stat st {};
  if (::fstatat(snapshots->get(), temp_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto cleared = util::remove_beneath(snapshots->get(), temp_name); !cleared)
      return fail("Couldn't clear a leftover partial archive: " + cleared.error());
  }
  if (::mkdirat(snapshots->get(), temp_name.c_str(), 0700) != 0)
    return fail("Couldn't create archive dir: " + util::os_error_text(errno));

  BuildCleanup cleanup(snapshots->get(), temp_dir, source.decryption().has_value());
  auto info = build_archive_contents(source, backup_dir, temp_dir, udid, timestamp, keys);
  if (!info) return info;

  if (auto moved = util::rename_no_replace(temp_dir, final_dir); !moved) {
    // Kept for the next build of that second to clear, unless its location is gone.
    cleanup.remove_temp = !util::still_names(root_fd, location);
    return fail("Couldn't finalize the archive: " + moved.error());
  }
  cleanup.remove_temp = false;
  // The rename is done; a failed fsync of the folders above changes nothing to report.
  (void)sync_folder(snapshots_dir);
  (void)sync_folder(snapshots_dir.parent_path());
  return info;
}

}  // namespace

Result<ArchiveInfo> create_archive_in_with_keys(const fs::path& backup_dir,
                                                const fs::path& snapshots_dir,
                                                const std::string& udid, const Keys& keys) {
  // The location is held from the start, so that a drive unplugged (or a folder moved away)
  // meanwhile ends the build as "not connected" instead of a folder made again at its path.
  const fs::path location = snapshots_dir.parent_path().parent_path();
  auto root = util::open_folder(location);
  if (!root) return fail(settings::kLocationNotConnected);
  auto built =
      create_archive_in_location(root->get(), location, backup_dir, snapshots_dir, udid, keys);
  if (!built && !util::still_names(root->get(), location))
    return fail(settings::kLocationNotConnected);
  return built;
}

Result<ArchiveInfo> archive_after_backup(fs::path backup_dir, fs::path snapshots_dir,
                                         std::string udid, Keys keys) {
  return create_archive_in_with_keys(backup_dir, snapshots_dir, udid, keys);
}

}  // namespace qv::archives
