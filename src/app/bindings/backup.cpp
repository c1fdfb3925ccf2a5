// Command bindings of backup access: the listing and the unlock, with the key cache.
#include "app/bindings/bindings.h"
#include "backup/listing.h"
#include "backup/open_device.h"
#include "messages/sms_db.h"

namespace qv::app::bindings {
namespace {

// messages::kSmsDb is chosen here and handed in, so the page names only the backup and has no say
// in which file inside it is inspected.
Result<backup::BackupInspection> inspect_backup(const Context& ctx, std::string udid) {
  return backup::inspect_backup(ctx.app.backup_keys(), std::move(udid), messages::kSmsDb);
}

// Gets the same App-owned BackupKeys as unlock_backup, so both commands work against one cache.
Result<bool> backup_needs_password(const Context& ctx, std::string udid) {
  return backup::backup_needs_password(ctx.app.backup_keys(), std::move(udid));
}

Status<> unlock_backup(const Context& ctx, std::string udid, std::string password) {
  return backup::unlock_backup(ctx.app.backup_keys(), std::move(udid), std::move(password));
}

}  // namespace

// Argument names pair by position with the parameters after ctx, so unlock_backup's "udid" must
// stay before "password".
std::vector<Command> backup_commands() {
  return {
      command<backup::list_known_backups>("list_known_backups", Runs::Task),
      command<inspect_backup>("inspect_backup", Runs::Task, "udid"),
      command<backup_needs_password>("backup_needs_password", Runs::Task, "udid"),
      command<unlock_backup>("unlock_backup", Runs::Task, "udid", "password"),
  };
}

}  // namespace qv::app::bindings
