// Where the Messages database lives in a backup, named in one place for every reader of it.
#pragma once

#include "backup/reader.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace qv::messages {

inline constexpr backup::DatabaseFile kSmsDb{
    "HomeDomain", "Library/SMS/sms.db", "No Messages database (sms.db) found in this backup.",
    "sms.db"};

// A read-only connection to the backup's sms.db; "No Messages database (sms.db) found in this
// backup." or "Unable to open sms.db: {}" otherwise.
inline Result<sqlite::Database> sms_connection(const backup::OpenBackup& backup) {
  return backup.connection(kSmsDb);
}

// The readable file of sms.db (the decrypted copy for an encrypted backup); none when the
// backup has none. Only a failure of the lookup itself fails.
inline Result<std::optional<std::filesystem::path>> find_sms_db(const backup::OpenBackup& backup) {
  return backup.lookup(kSmsDb.domain, kSmsDb.relative_path);
}

}  // namespace qv::messages
