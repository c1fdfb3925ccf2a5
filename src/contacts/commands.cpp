// Command handlers of the address book: open the backup, run one reader, hand the record back.
#include "contacts/commands.h"

#include "backup/open_device.h"
#include "backup/reader.h"
#include "contacts/addressbook_files.h"
#include "contacts/avatar.h"

namespace qv::contacts {

Result<json::Json> list_contacts(backup::BackupKeys& keys, std::string udid,
                                 const backup::DatabaseFile& messages_db) {
  auto backup = backup::open_device(keys, udid);
  if (!backup) return fail(std::move(backup).error());
  auto contacts = list_contacts_from(*backup, messages_db);
  if (!contacts) return fail(std::move(contacts).error());
  return to_json(*contacts);
}

Result<ContactDetail> get_contact_detail(backup::BackupKeys& keys, std::string udid, int64_t contact_id) {
  auto backup = backup::open_device(keys, udid);
  if (!backup) return fail(std::move(backup).error());
  return get_contact_detail_from(*backup, contact_id);
}

Result<std::optional<std::string>> get_contact_avatar(backup::BackupKeys& keys, std::string udid,
                                                      int64_t contact_id) {
  auto backup = backup::open_device(keys, udid);
  if (!backup) return fail(std::move(backup).error());
  auto images = addressbook_images_connection(*backup);
  if (!images) return std::optional<std::string>{};
  return read_avatar(*images, contact_id);
}

}  // namespace qv::contacts
