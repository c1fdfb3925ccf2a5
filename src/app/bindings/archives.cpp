// Command bindings of archive snapshots: building (with the key cache), listing, verifying
// (with the progress event) and deleting, each heavy job on the blocking pool.
#include "app/bindings/bindings.h"
#include "archives/builder.h"
#include "archives/delete.h"
#include "archives/listing.h"
#include "archives/verify.h"
#include "backup/archive.h"
#include "backup/open_device.h"
#include "pmd3/backup_control.h"
#include "settings/locations.h"

namespace qv::app::bindings {
namespace {

namespace fs = std::filesystem;

Result<backup::archive::ArchiveInfo> archive_backup(const Context& ctx, std::string udid) {
  QV_TRY_ASSIGN(auto parsed, backup::archive::parse_backup_id(udid));
  if (parsed.timestamp) return fail("Can't archive an archive. Open the live backup instead.");
  if (ctx.app.backup_control().is_running(parsed.udid)) return fail(pmd3::kDeviceBusyWithBackup);
  QV_TRY_ASSIGN(auto dir, settings::find_backup_dir(parsed.udid, std::nullopt));
  if (!dir.has_parent_path() || dir.parent_path() == dir) return fail("Bad backup path");
  fs::path snapshots = dir.parent_path() / "archives" / parsed.udid;
  auto keys = backup::cached_keys(ctx.app.backup_keys(), dir, parsed.udid);
  return run_blocking(ctx.app.blocking(), [dir, snapshots, udid = parsed.udid, keys] {
    return archives::archive_after_backup(dir, snapshots, udid, keys);
  });
}

Result<std::vector<backup::archive::ArchiveInfo>> list_archives(const Context&) {
  return archives::list_archives();
}

Result<archives::VerifyResult> verify_archive(const Context& ctx, std::string id) {
  App& app = ctx.app;
  return run_blocking(app.blocking(), [&app, id] {
    // A failure to send an event is not the verification's.
    return archives::verify_archive_in(
        id, [&app](const json::Json& payload) { (void)app.emit("verify-progress", payload); });
  });
}

Result<archives::DeleteArchiveResult> delete_archive(const Context& ctx, std::string id) {
  // The last snapshot takes the live backup with it: not while the engine writes there.
  if (auto parsed = backup::archive::parse_backup_id(id);
      parsed && ctx.app.backup_control().is_running(parsed->udid))
    return fail(pmd3::kDeviceBusyWithBackup);
  return run_blocking(ctx.app.blocking(), [id] { return archives::delete_archive_in(id); });
}

}  // namespace

std::vector<Command> archives_commands() {
  return {
      command<archive_backup>("archive_backup", Runs::Task, "udid"),
      command<list_archives>("list_archives", Runs::Task),
      command<verify_archive>("verify_archive", Runs::Task, "id"),
      command<delete_archive>("delete_archive", Runs::Task, "id"),
  };
}

}  // namespace qv::app::bindings
