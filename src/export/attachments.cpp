// Opening an attachment of a backup for the two commands, the copy through an atomic
// replacement of the destination, and the poster capture.
#include "export/attachments.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "backup/open_device.h"
#include "export/ffmpeg.h"
#include "util/atomic_file.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace qv::export_ {
namespace fs = std::filesystem;

namespace {

// An opened backup with the canonical path of one of its attachments; while it lives, the
// backup's decrypted copies stay where they are.
struct OpenedAttachment {
  backup::OpenBackup backup;
  backup::CurrentCopies copies;
  fs::path file;
};

Result<OpenedAttachment> open_attachment(backup::BackupKeys& keys, const std::string& id,
                                         const std::string& path) {
  QV_TRY_ASSIGN(auto opened, backup::open_device(keys, id));
  QV_TRY_ASSIGN(auto copies, opened.hold_current_copies());
  QV_TRY_ASSIGN(auto file, opened.resolve_owned_attachment(path));
  return OpenedAttachment{std::move(opened), std::move(copies), std::move(file)};
}

// Whether `dest` would land in the backup's folder or its work folder: its parent folder is then
// one the backup owns.
bool lands_in_backup(const backup::OpenBackup& backup, const fs::path& dest) {
  fs::path folder = dest.parent_path();
  if (folder.empty()) folder = ".";
  return backup.resolve_owned_attachment(folder.string()).ok();
}

}  // namespace

std::vector<std::string> poster_arguments(const std::string& canonical_path, bool from_start) {
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-ss", "1"};
  if (from_start) args.resize(3);
  args.insert(args.end(), {"-i", canonical_path, "-frames:v", "1", "-vf", "scale=640:-1", "-f",
                           "image2pipe", "-vcodec", "png", "-"});
  return args;
}

Status<> export_attachment(backup::BackupKeys& keys, const std::string& id,
                           const std::string& path, const std::string& dest) {
  QV_TRY_ASSIGN(auto attachment, open_attachment(keys, id, path));
  if (dest.empty() || dest.find('\0') != std::string::npos)
    return fail("Couldn't save the attachment: the destination isn't a valid path");
  if (lands_in_backup(attachment.backup, dest))
    return fail("Couldn't save the attachment: the destination is inside the backup");
  if (auto copied = util::copy_file_atomic(attachment.file, dest, 0600, util::Staging::Unnamed);
      !copied)
    return fail("Couldn't save the attachment: " + copied.error());
  return ok();
}

Result<std::string> video_thumbnail(backup::BackupKeys& keys, const std::string& id,
                                    const std::string& path, std::chrono::milliseconds limit) {
  QV_TRY_ASSIGN(auto attachment, open_attachment(keys, id, path));
  auto started = std::chrono::steady_clock::now();
  process::Command command = ffmpeg_command();
  command.args = poster_arguments(attachment.file.string());
  auto png = capture_ffmpeg_stdout(command, limit);
  // A clip shorter than a second has no frame at 1 s: its first frame is the poster, within
  // what is left of the same time limit.
  if (!png && png.error() == kFfmpegNoOutput) {
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started);
    if (left.count() > 0) {
      command.args = poster_arguments(attachment.file.string(), true);
      png = capture_ffmpeg_stdout(std::move(command), left);
    }
  }
  QV_TRY_ASSIGN(auto poster, std::move(png));
  return "data:image/png;base64," + util::base64_encode(poster);
}

}  // namespace qv::export_
