// Command bindings of the backup run and the space estimate: the run gets the registry, the
// key cache, the event sender, the blocking pool for its snapshot and the task pool for its
// watchdog; a failed run answers its BackupError record.
#include "app/bindings/bindings.h"
#include "archives/builder.h"
#include "pmd3/backup_run.h"

namespace qv::app::bindings {
namespace {

namespace fs = std::filesystem;

Result<Json, Json> run_backup(const Context& ctx, std::string udid) {
  App& app = ctx.app;
  pmd3::RunServices services{
      app.backup_control(),
      app.backup_keys(),
      // A failure to send an event is not the run's.
      [&app](std::string_view event, const Json& payload) { (void)app.emit(event, payload); },
      [&app](fs::path live, fs::path snapshots, std::string id, pmd3::SnapshotKeys keys) {
        return run_blocking(app.blocking(), [=]() -> Result<Result<archives::ArchiveInfo>> {
          return archives::archive_after_backup(live, snapshots, id, keys);
        });
      },
      [&app](std::function<void()> job) { app.tasks().submit(std::move(job)); },
  };
  auto result = pmd3::run_backup(services, udid);
  if (!result) return fail(pmd3::to_json(result.error()));
  return pmd3::to_json(*result);
}

// Never fails: null when the estimate cannot be made.
Result<std::optional<pmd3::BackupSpaceEstimate>> estimate_backup_space(std::string udid) {
  return pmd3::estimate_backup_space(udid);
}

}  // namespace

std::vector<Command> backup_run_commands() {
  return {
      command<run_backup>("run_backup", Runs::Task, "udid"),
      command<estimate_backup_space>("estimate_backup_space", Runs::Task, "udid"),
  };
}

}  // namespace qv::app::bindings
