// Bundle import, step by step: the temporary folder, the names checked before anything is
// written, the entries streamed to their files under the free-space watch, the groups taken
// out, the record checked against itself and the content, and the rename that publishes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "archives/builder.h"
#include "archives/bundle.h"
#include "archives/files.h"
#include "backup/reader.h"
#include "settings/default_root.h"
#include "settings/locations.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/utf8.h"
#include "zip/zip.h"

namespace qv::archives {
namespace fs = std::filesystem;
using backup::archive::ArchiveInfo;

std::atomic<std::uint64_t> IMPORT_SEQ{0};

namespace {

constexpr const char* kUnsafe = "Bundle contains an unsafe path. Refusing to import.";
// Free space is asked again after this many bytes have been written.
constexpr std::uint64_t kSpaceCheckEvery = 8ull << 20;
// Room kept beyond the bundle's own bytes: the folders, the volume's bookkeeping.
constexpr std::uint64_t kImportMargin = 16ull << 20;

// Folders below the temporary folder are private, as the builder's snapshot folders are.
constexpr mode_t kPrivateFolder = 0700;

// Removes the temporary folder on every way out but the successful rename, through the
// archives folder as it was opened (wherever that went meanwhile).
struct TempFolder {
  int archives_fd;
  std::string name;
  fs::path path;
  bool keep = false;
  ~TempFolder() {
    if (keep) return;
    // A failure leaves a folder the next start removes.
    (void)util::remove_beneath(archives_fd, name);
  }
};

struct Planned {
  const zip::Entry* entry;
  fs::path relative;  // lexically normal, below the temporary folder
};

// Every entry's path, or the refusal: an unsafe name, an entry recorded as a link (it would be
// written as a file holding its target, which no snapshot has), or two entries for one path (the
// bytes a listing shows would not be the bytes unpacked).
Result<std::vector<Planned>> plan(const zip::Reader& reader) {
  std::vector<Planned> out;
  std::set<fs::path> files;
  for (const zip::Entry& e : reader.entries()) {
    auto safe = zip::safe_relative_path(e.name);
    if (!safe || e.is_symlink()) return fail(kUnsafe);
    fs::path relative = safe->lexically_normal();
    if (!e.is_directory()) {
      if (relative.empty() || relative == "." || !relative.has_filename()) return fail(kUnsafe);
      if (!files.insert(relative).second)
        return fail(fmt::format("Not a valid bundle: more than one entry is named {}",
                                zip::printable_name(relative.native())));
    }
    out.push_back({&e, std::move(relative)});
  }
  return out;
}

// Stops the unpacking when what is still to be written (the entries' declared sizes, which the
// reader holds them to) and a small margin no longer fit the volume: checked before the first
// byte and again as the writing goes, since other programs use the volume too.
class SpaceWatch {
 public:
  SpaceWatch(fs::path dir, const FreeSpaceProbe& probe, std::uint64_t declared)
      : dir_(std::move(dir)), probe_(probe), declared_(declared) {}
  Status<> before_write(std::uint64_t in_entry) {
    std::uint64_t written = total_ + in_entry;
    if (checked_ && written - last_ < kSpaceCheckEvery) return ok();
    checked_ = true;
    last_ = written;
    auto free_bytes = probe_ ? probe_(dir_) : settings::free_space(dir_.string());
    std::uint64_t left = declared_ > written ? declared_ - written : 0;
    std::uint64_t needed = left > UINT64_MAX - kImportMargin ? UINT64_MAX : left + kImportMargin;
    if (!free_bytes || *free_bytes >= needed) return ok();
    constexpr double kGiB = 1073741824.0;
    return fail(fmt::format(
        "Not enough free space to import: only {:.2f} GB is left free. Free up space or delete "
        "old archives, then try again.",
        static_cast<double>(*free_bytes) / kGiB));
  }
  void entry_done(std::uint64_t bytes) { total_ += bytes; }

 private:
  fs::path dir_;
  const FreeSpaceProbe& probe_;
  std::uint64_t declared_;
  std::uint64_t total_ = 0, last_ = 0;
  bool checked_ = false;
};

// Step 3.4.3 for a file: its folders made below the temporary folder (open as `tmp_fd`, its
// path `tmp`), the file created new, the entry's bytes streamed in.
Status<> write_entry(const zip::Reader& reader, const zip::Entry& e, int tmp_fd,
                     const fs::path& tmp, const fs::path& relative, SpaceWatch& space) {
  util::UniqueFd folder;
  if (relative.has_parent_path()) {
    QV_TRY_ASSIGN(folder,
                  util::make_dirs_beneath(tmp_fd, relative.parent_path().native(), kPrivateFolder));
  }
  const fs::path path = tmp / relative;
  // Private, as the builder's snapshots are: a backup's files are the user's alone.
  util::UniqueFd fd(::openat(folder ? folder.get() : tmp_fd, relative.filename().c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(fmt::format("writing {}: {}", util::display_path(path), util::os_error_text(errno)));
  QV_TRY(reader.extract_to_fd(e, fd.get(), [&](std::uint64_t n) { return space.before_write(n); }));
  space.entry_done(e.size);
  // Written out in the background; the flush before the rename waits for it.
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd.release()) != 0)
    return fail(fmt::format("writing {}: {}", util::display_path(path), util::os_error_text(errno)));
  return ok();
}

// Step 3, into the temporary folder `tmp`, made as the entry `tmp.name` of the archives folder.
Status<> unpack(const fs::path& bundle, const TempFolder& tmp, const FreeSpaceProbe& probe) {
  auto fd = util::open_regular_file(bundle);
  if (!fd) return fail("Couldn't open the bundle: " + fd.error());
  auto reader = zip::Reader::open_fd(util::UniqueFd(*fd));
  if (!reader) return fail("Not a valid bundle: " + reader.error());
  QV_TRY_ASSIGN(auto planned, plan(*reader));

  auto tmp_fd = util::make_dirs_beneath(tmp.archives_fd, tmp.name, kPrivateFolder);
  if (!tmp_fd) return fail("Couldn't create import dir: " + tmp_fd.error());
  std::uint64_t declared = 0;
  for (const Planned& p : planned)
    declared = p.entry->size > UINT64_MAX - declared ? UINT64_MAX : declared + p.entry->size;
  SpaceWatch space(tmp.path, probe, declared);
  QV_TRY(space.before_write(0));
  for (const Planned& p : planned) {
    if (p.entry->is_directory()) {
      // "a/b/" is the folder a/b; "./" the temporary folder itself.
      fs::path folder = p.relative.has_filename() ? p.relative : p.relative.parent_path();
      if (folder.empty() || folder == ".") continue;
      QV_TRY(util::make_dirs_beneath(tmp_fd->get(), folder.native(), kPrivateFolder));
      continue;
    }
    QV_TRY(write_entry(*reader, *p.entry, tmp_fd->get(), tmp.path, p.relative, space));
  }
  // One flush of the volume instead of one per file; the rename comes after it.
  auto flushed = flush_volume(tmp.path);
  if (!flushed)
    return fail(fmt::format("writing {}: {}", util::display_path(tmp.path), flushed.error()));
  return ok();
}

// Step 4: the groups document, taken out of the folder so it never becomes part of the snapshot.
std::optional<std::string> take_groups(const fs::path& tmp) {
  std::optional<std::string> groups;
  for (const char* name : {"groups.json", "clients.json"}) {
    if (groups) break;
    if (auto bytes = util::read_file(tmp / name, util::kJsonFileMaxBytes)) groups = std::move(*bytes);
  }
  std::error_code ec;
  fs::remove(tmp / "groups.json", ec);
  fs::remove(tmp / "clients.json", ec);
  return groups;
}

// Step 5.
Result<ArchiveInfo> read_record(const fs::path& tmp) {
  auto text = util::read_file(tmp / "archive.json", backup::archive::kArchiveJsonMaxBytes);
  if (!text || !util::is_valid_utf8(*text))
    return fail("Bundle is missing archive.json. Not a Quillvault archive.");
  auto info = backup::archive::parse_archive_info(*text);
  if (!info) return fail("Bundle's archive.json is invalid: " + info.error());
  QV_TRY_ASSIGN(auto id, backup::archive::parse_backup_id(info->id));
  if (!id.timestamp) return fail("Bundle's archive id isn't an archive id.");
  if (id.udid != info->udid || *id.timestamp != info->timestamp)
    return fail("Bundle metadata is inconsistent. Refusing to import.");
  return info;
}

// Step 6: the content opens as the record says, and a readable one is counted again.
Status<> check_content(const fs::path& tmp, ArchiveInfo& info) {
  auto opened = backup::OpenBackup::open_with_keys(tmp, nullptr);
  if (!opened && opened.error() == backup::kEncryptedLocked) {
    if (!info.encrypted)
      return fail("Bundle looks encrypted but its metadata says otherwise. Refusing to import.");
    return ok();
  }
  QV_TRY_ASSIGN(auto backup, std::move(opened));
  QV_TRY_ASSIGN(auto counts, count_messages(backup, "Bundle's sms.db couldn't be read: "));
  info.message_count = counts.message_count;
  info.conversation_count = counts.conversations;
  info.visible_message_count = counts.visible_messages;
  return ok();
}

// import_archive_in in the location open as `root_fd`, whose path is `location`.
Result<ImportedArchive> import_into(int root_fd, const fs::path& location, const fs::path& bundle,
                                    const FreeSpaceProbe& free_space) {
  // Made one level at a time below the location, never through a link: unpacked and moved only
  // into folders of the location itself.
  QV_TRY_ASSIGN(util::UniqueFd archives_fd, util::make_dirs_beneath(root_fd, "archives", 0777));
  const fs::path archives = location / "archives";
  std::string name = fmt::format(".import-tmp-{}-{}", ::getpid(), IMPORT_SEQ.fetch_add(1));
  TempFolder tmp{archives_fd.get(), name, archives / name};
  // A leftover of an earlier process with this pid.
  (void)util::remove_beneath(archives_fd.get(), name);

  QV_TRY(unpack(bundle, tmp, free_space));
  ImportedArchive imported;
  imported.groups = take_groups(tmp.path);
  QV_TRY_ASSIGN(ArchiveInfo info, read_record(tmp.path));
  QV_TRY(check_content(tmp.path, info));

  fs::path device = archives / info.udid;
  QV_TRY(util::make_dirs_beneath(archives_fd.get(), info.udid, 0777));
  fs::path final_dir = device / info.timestamp;
  struct stat st{};
  if (::lstat(final_dir.c_str(), &st) == 0)
    return fail("You already have this archive (same device and timestamp). Delete the existing "
                "one first if you want to replace it.");
  auto moved = util::rename_no_replace(tmp.path, final_dir);
  if (!moved) return fail("Couldn't move the imported archive into place: " + moved.error());
  tmp.keep = true;
  // The rename is done; a failed fsync of the folders above changes nothing to report.
  (void)sync_folder(device);
  (void)sync_folder(archives);

  info.location = settings::root_text(location);
  info.connected = true;
  imported.info = std::move(info);
  return imported;
}

}  // namespace

Result<ImportedArchive> import_archive_in(const fs::path& location, const fs::path& bundle,
                                          const FreeSpaceProbe& free_space) {
  // The location is held from the start, so that a drive unplugged (or a folder moved away)
  // meanwhile ends the import as unavailable instead of a folder made again at its path.
  auto unavailable = [&] {
    return fail(settings::location_unavailable(settings::root_text(location)));
  };
  auto root = util::open_folder(location);
  if (!root) return unavailable();
  auto imported = import_into(root->get(), location, bundle, free_space);
  if (!imported && !util::still_names(root->get(), location)) return unavailable();
  return imported;
}

}  // namespace qv::archives
