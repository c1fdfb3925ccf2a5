// Command handlers of the address book: open the backup, run one reader, hand the record back.
#include "contacts/commands.h"

#include "backup/open_device.h"
#include "backup/reader.h"
#include "contacts/addressbook_files.h"
#include "contacts/avatar.h"

namespace qv::contacts {

// Answers the address book commands by opening the backup through its keys and handing it to the
// matching, card or picture reader. The backup is opened anew on each call, and a failure to open
// it ends the command with that error.
Result<json::Json> list_contacts(backup::BackupKeys& keys, std::string udid,
                                 const backup::DatabaseFile& messages_db) {
  QV_TRY_ASSIGN(auto backup, backup::open_device(keys, udid));
  QV_TRY_ASSIGN(ContactMap contacts, list_contacts_from(backup, messages_db));
  return to_json(contacts);
}

Result<ContactDetail> get_contact_detail(backup::BackupKeys& keys, std::string udid, int64_t contact_id) {
  QV_TRY_ASSIGN(auto backup, backup::open_device(keys, udid));
  return get_contact_detail_from(backup, contact_id);
}

Result<std::optional<std::string>> get_contact_avatar(backup::BackupKeys& keys, std::string udid,
                                                      int64_t contact_id) {
  QV_TRY_ASSIGN(auto backup, backup::open_device(keys, udid));
  auto images = addressbook_images_connection(backup);
  // A pictures database that does not open counts as "no picture", not as a failure, so the
  // contact can still be shown without one.
  if (!images) return std::optional<std::string>{};
  return read_avatar(*images, contact_id);
}

}  // namespace qv::contacts
