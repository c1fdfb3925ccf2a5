// The commands of the address book: the handle-to-contact map, one contact's card and one
// contact's thumbnail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/key_cache.h"
#include "contacts/detail.h"
#include "contacts/directory.h"

namespace qv::contacts {

// Each opens the backup by id through backup::open_device, whose failures
// ("__QV_ENCRYPTED_LOCKED__" among them) pass through unchanged. `messages_db` is where the
// backup keeps sms.db, whose handles list_contacts matches.
Result<json::Json> list_contacts(backup::BackupKeys& keys, std::string udid,
                                 const backup::DatabaseFile& messages_db);
Result<ContactDetail> get_contact_detail(backup::BackupKeys& keys, std::string udid, int64_t contact_id);
// The thumbnail as a data URL; null when the backup has no readable picture of the person.
Result<std::optional<std::string>> get_contact_avatar(backup::BackupKeys& keys, std::string udid,
                                                      int64_t contact_id);

}  // namespace qv::contacts
