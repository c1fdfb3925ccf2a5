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

std::string error_text(const std::error_code& ec) { return util::os_error_text(ec.value()); }

// Creates `dir` and the folders above it up to `top` (which exists), each private as the
// builder's snapshot folders are.
Status<> create_private_dirs(const fs::path& top, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(error_text(ec));
  for (fs::path p = dir; p != top && p.native().size() > top.native().size(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all, ec);
    if (ec) return fail(error_text(ec));
  }
  return ok();
}

// Removes the temporary folder on every way out but the successful rename.
struct TempFolder {
  fs::path path;
  bool keep = false;
  ~TempFolder() {
    if (keep) return;
    std::error_code ec;
    fs::remove_all(path, ec);  // a failure leaves a folder the next start removes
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

// Step 3.4.3 for a file: created new (0666 before the mask), the entry's bytes streamed in.
Status<> write_entry(const zip::Reader& reader, const zip::Entry& e, const fs::path& tmp,
                     const fs::path& path, SpaceWatch& space) {
  QV_TRY(create_private_dirs(tmp, path.parent_path()));
  // Private, as the builder's snapshots are: a backup's files are the user's alone.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(fmt::format("writing {}: {}", util::display_path(path), util::os_error_text(errno)));
  QV_TRY(reader.extract_to_fd(e, fd.get(), [&](std::uint64_t n) { return space.before_write(n); }));
  space.entry_done(e.size);
  // Written out in the background; the flush before the rename waits for it.
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd.release()) != 0)
    return fail(fmt::format("writing {}: {}", util::display_path(path), util::os_error_text(errno)));
  return ok();
}

// Step 3.
Status<> unpack(const fs::path& bundle, const fs::path& tmp, const FreeSpaceProbe& probe) {
  auto fd = util::open_regular_file(bundle);
  if (!fd) return fail("Couldn't open the bundle: " + fd.error());
  auto reader = zip::Reader::open_fd(util::UniqueFd(*fd));
  if (!reader) return fail("Not a valid bundle: " + reader.error());
  QV_TRY_ASSIGN(auto planned, plan(*reader));

  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (ec) return fail("Couldn't create import dir: " + error_text(ec));
  fs::permissions(tmp, fs::perms::owner_all, ec);
  if (ec) return fail("Couldn't create import dir: " + error_text(ec));
  std::uint64_t declared = 0;
  for (const Planned& p : planned)
    declared = p.entry->size > UINT64_MAX - declared ? UINT64_MAX : declared + p.entry->size;
  SpaceWatch space(tmp, probe, declared);
  QV_TRY(space.before_write(0));
  for (const Planned& p : planned) {
    fs::path path = tmp / p.relative;
    if (p.entry->is_directory()) {
      QV_TRY(create_private_dirs(tmp, path));
      continue;
    }
    QV_TRY(write_entry(*reader, *p.entry, tmp, path, space));
  }
  // One flush of the volume instead of one per file; the rename comes after it.
  auto flushed = flush_volume(tmp);
  if (!flushed) return fail(fmt::format("writing {}: {}", util::display_path(tmp), flushed.error()));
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

}  // namespace

Result<ImportedArchive> import_archive_in(const fs::path& location, const fs::path& bundle,
                                          const FreeSpaceProbe& free_space) {
  const fs::path archives = location / "archives";
  std::error_code ec;
  fs::create_directories(archives, ec);
  if (ec) return fail(error_text(ec));
  // Unpacked and moved only into folders of the location itself, never through a link.
  if (!util::is_beneath_without_links(location, archives, S_IFDIR))
    return fail(util::os_error_text(ELOOP));
  TempFolder tmp{archives / fmt::format(".import-tmp-{}-{}", ::getpid(), IMPORT_SEQ.fetch_add(1))};
  fs::remove_all(tmp.path, ec);

  QV_TRY(unpack(bundle, tmp.path, free_space));
  ImportedArchive imported;
  imported.groups = take_groups(tmp.path);
  QV_TRY_ASSIGN(ArchiveInfo info, read_record(tmp.path));
  QV_TRY(check_content(tmp.path, info));

  fs::path device = archives / info.udid;
  fs::create_directories(device, ec);
  if (ec) return fail(error_text(ec));
  if (!util::is_beneath_without_links(location, device, S_IFDIR)) return fail(util::os_error_text(ELOOP));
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

}  // namespace qv::archives
