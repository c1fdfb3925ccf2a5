// Where the address book and its pictures live in a backup, named in one place.
#pragma once

#include "backup/reader.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace qv::contacts {

inline constexpr backup::DatabaseFile kAddressBook{
    "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb",
    "No AddressBook database found in this backup.", "AddressBook.sqlitedb"};
inline constexpr backup::DatabaseFile kAddressBookImages{
    "HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb",
    "No AddressBook images database found in this backup.", "AddressBookImages.sqlitedb"};

inline Result<sqlite::Database> addressbook_connection(const backup::OpenBackup& backup) {
  return backup.connection(kAddressBook);
}

inline Result<sqlite::Database> addressbook_images_connection(const backup::OpenBackup& backup) {
  return backup.connection(kAddressBookImages);
}

}  // namespace qv::contacts
