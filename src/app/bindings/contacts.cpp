// Command bindings of the address book, with the key cache.
#include "app/bindings/bindings.h"
#include "backup/key_cache.h"
#include "contacts/commands.h"
#include "messages/sms_db.h"

namespace qv::app::bindings {
namespace {

// A free-form JSON value is returned here, where the detail command has a typed record, so the
// shape of the list is set entirely by the core.
Result<json::Json> list_contacts(const Context& ctx, std::string udid) {
  return contacts::list_contacts(ctx.app.backup_keys(), std::move(udid), messages::kSmsDb);
}

Result<contacts::ContactDetail> get_contact_detail(const Context& ctx, std::string udid,
                                                   int64_t contact_id) {
  return contacts::get_contact_detail(ctx.app.backup_keys(), std::move(udid), contact_id);
}

// An empty optional is a successful answer without an avatar; errors travel separately in the
// Result.
Result<std::optional<std::string>> get_contact_avatar(const Context& ctx, std::string udid,
                                                      int64_t contact_id) {
  return contacts::get_contact_avatar(ctx.app.backup_keys(), std::move(udid), contact_id);
}

}  // namespace

// All three rows go through reading_backups, unlike those of backup_commands(). Keep "udid" ahead
// of "contactId", matching the order of the function parameters.
std::vector<Command> contacts_commands() {
  return {
      reading_backups(command<list_contacts>("list_contacts", Runs::Task, "udid")),
      reading_backups(
          command<get_contact_detail>("get_contact_detail", Runs::Task, "udid", "contactId")),
      reading_backups(
          command<get_contact_avatar>("get_contact_avatar", Runs::Task, "udid", "contactId")),
  };
}

}  // namespace qv::app::bindings
