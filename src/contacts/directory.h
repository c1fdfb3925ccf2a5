// Contact matching: which address-book person each handle of the Messages database belongs to,
// by phone key or e-mail key. Built anew on every call from the two databases; nothing is kept.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/json.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace qv::backup {
class OpenBackup;
struct DatabaseFile;
}

namespace qv::contacts {

struct ContactOut {
  int64_t id = 0;  // ABPerson.ROWID, also the contactId of the card and avatar commands
  std::string display_name;
};

// Handle id exactly as stored in handle.id -> its person.
using ContactMap = std::map<std::string, ContactOut>;

json::Json to_json(const ContactOut& contact);
json::Json to_json(const ContactMap& contacts);

// The phone key of a text: its ASCII digits only, with the leading 1 of an 11-digit number
// dropped ("+1 (555) 123-4567" and "555.123.4567" both give "5551234567"). Possibly empty.
std::string normalize_phone(std::string_view text);

// The e-mail key: trimmed of Unicode white space, then fully lower-cased.
std::string email_key(std::string_view text);

// Phone and e-mail keys of the persons whose list-form name is not blank; of two persons with
// the same key, the one read later holds it.
struct Directory {
  std::unordered_map<std::string, ContactOut> phones;
  std::unordered_map<std::string, ContactOut> emails;
};

// Reads ABPerson and ABMultiValue. Fails with the database layer's text when a statement cannot
// run or a value has another storage type than it is read as ("Invalid column type Blob at
// index: 1, name: First"), rather than leave that person out without a word.
Result<Directory> build_directory(sqlite::Database& addressbook);

// Matches every handle id of sms.db against the directory, phone key first, then e-mail key;
// a NULL id matches no one. Fails as build_directory does.
Result<ContactMap> match_handles(const Directory& directory, sqlite::Database& sms);

// The whole matching for one opened backup. A backup whose address book does not open gives an
// empty map; a missing or unreadable sms.db fails with the backup reader's text. The messages
// module names where sms.db is; the caller passes that in.
Result<ContactMap> list_contacts_from(const backup::OpenBackup& backup,
                                      const backup::DatabaseFile& messages_db);

}  // namespace qv::contacts
