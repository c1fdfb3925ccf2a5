// OpenBackup: the one door through which the system reads a backup or archive snapshot. It
// validates the folder, keeps an encrypted backup's decrypted Manifest.db current in its work
// folder, and answers which readable file holds a domain and relative path. It never writes
// into the backup folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "backup/mbdb.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace qv::backup {

struct UnlockedKeys;

// The sentinel failure of opening an encrypted backup without keys.
inline constexpr const char* kEncryptedLocked = "__QV_ENCRYPTED_LOCKED__";

struct Decryption {
  std::filesystem::path work_dir;
  std::shared_ptr<const UnlockedKeys> keys;
  uint64_t generation = 0;  // of the work folder when it was made current for this opening
  std::string stamp;        // of the Manifest.db the work folder was made current for
};

// A database file of a backup, named by the subsystem that reads it: where it is and the texts
// of the two failures of opening it ("{missing}" when the backup lacks it, "Unable to open
// {name}: {}" when SQLite cannot open it).
struct DatabaseFile {
  std::string_view domain;
  std::string_view relative_path;
  std::string_view missing;
  std::string_view name;
};

namespace reader {
struct ManifestIndex;
}

// While held, the files this opening found in its work folder stay there: a refresh for a newer
// Manifest.db waits. Holds nothing for a backup that is not encrypted.
struct CurrentCopies {
  std::shared_ptr<void> state;
  std::shared_lock<std::shared_mutex> lock;
};

// Thread safety: an OpenBackup and its copies may be used from several tasks at once. They share
// one connection to the manifest index, opened at the first lookup and kept with its prepared
// lookup statement until the last copy goes; a private mutex serialises its use.
class OpenBackup {
 public:
  // Opens a live backup or snapshot folder; keys are used only when it is encrypted.
  static Result<OpenBackup> open_with_keys(const std::filesystem::path& dir,
                                           std::shared_ptr<const UnlockedKeys> keys);

  const std::filesystem::path& dir() const { return dir_; }
  const std::optional<Decryption>& decryption() const { return decryption_; }
  const mbdb::MbdbIndex* mbdb() const { return mbdb_.get(); }

  // A readable file for a domain and relative path; none when the backup doesn't hold it.
  // Only a failure to open the index or to decrypt the file is a failure.
  Result<std::optional<std::filesystem::path>> lookup(std::string_view domain,
                                                      std::string_view relative_path) const;
  // <dir>/<first two characters>/<fileID> (<dir>/<fileID> for a legacy backup); none for a
  // fileID that is not 1 to 64 ASCII letters and digits.
  std::optional<std::filesystem::path> stored_path(std::string_view file_id) const;
  std::optional<std::filesystem::path> raw_file(std::string_view file_id) const;
  Result<std::optional<std::filesystem::path>> readable_file(
      std::string_view file_id, const std::optional<std::string>& record) const;
  // The decrypted copy of one stored file in the work folder (encrypted backups only).
  Result<std::filesystem::path> decrypted_file(std::string_view file_id,
                                               const std::optional<std::string>& record,
                                               const std::filesystem::path& stored) const;

  // "The backup changed while it was being read. Please try again." when the work folder was
  // refreshed since this opening was made. Not to be taken again while held.
  Result<CurrentCopies> hold_current_copies() const;

  // A read-only connection to a database of the backup, looked up by its domain and path.
  Result<sqlite::Database> connection(const DatabaseFile& file) const;

  // The one door to the manifest index: a read-only connection to Manifest.db, or to an
  // encrypted backup's decrypted copy, without a deadline. Call it with the current copies held
  // (hold_current_copies); once open, the connection keeps reading the file it opened. Fails
  // with SQLite's message.
  Result<sqlite::Database> open_manifest_index() const;

  std::optional<uint32_t> ios_major_version() const;
  // An attachment name of the Messages database ("~/Library/SMS/Attachments/..." or a path
  // containing "Library/SMS/Attachments/") to a readable file in MediaDomain; never fails. A
  // stored file that is not a regular file itself (a symbolic link among them) is missing.
  std::optional<std::filesystem::path> resolve_attachment(std::string_view name) const;
  // The canonical form of a path handed back by the interface, when it lies in this backup's
  // folder or its work folder; "Attachment path is outside the backup directory." otherwise.
  Result<std::filesystem::path> resolve_owned_attachment(const std::string& path) const;
  // A plain Manifest.db encrypted again under the backup's manifest key, zero-padded.
  Result<std::string> reencrypt_manifest(std::string_view plain) const;

 private:
  explicit OpenBackup(std::filesystem::path dir);
  Result<std::optional<std::filesystem::path>> find(std::string_view domain,
                                                    std::string_view relative_path,
                                                    bool regular_only) const;

  std::filesystem::path dir_;
  std::shared_ptr<reader::ManifestIndex> index_;
  std::optional<Decryption> decryption_;
  std::shared_ptr<const mbdb::MbdbIndex> mbdb_;
};

namespace reader {
// Counts decryptions of Manifest.db in this process, so tests can tell a reuse from a refresh.
uint64_t manifest_decryptions();
}  // namespace reader

}  // namespace qv::backup
