// UnlockedKeys: the class keys of one encrypted backup, and what they open: classed wrapped
// keys, Manifest.db, stored files and the key of the backup's summary store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "backup/keybag.h"
#include "qvl/crypto_hot.h"
#include "util/result.h"

namespace qv::backup {

// The size and wrapped key of a file's Manifest.db record, NSKeyedArchiver form, e.g.
//   {"$objects": ["$null", {"Size": 1234, "EncryptionKey": UID(2), ...},
//                 {"NS.data": <04000000 + 40 wrapped bytes>}, ...], ...}
struct FileRecord {
  std::uint64_t size = 0;
  std::string classed_key;
};

// Reads a record; fails with a "file blob: ..." text.
Result<FileRecord> read_file_record(std::string_view record);

// Never changed after derivation and copied freely (the key cache and each open backup hold
// their own copy). Every method is free of shared state.
struct UnlockedKeys {
  keybag::ClassKeys class_keys;  // protection class -> class key; never empty

  // The 32-byte key of a "ManifestKey" or per-file key: a 4-byte little-endian protection
  // class, then an RFC 3394 wrapped key. Fails with "wrapped key: too short", "no unlocked key
  // for protection class {}", an unwrap failure, or "wrapped key: unwrapped key isn't 32 bytes".
  Result<qvl::Key256> unwrap_classed_key(std::string_view classed) const;

  // The whole decrypted Manifest.db, trailing padding kept. Fails with an unwrap or decryption
  // failure, or "Decrypted Manifest.db is not a SQLite database. Wrong password?".
  Result<std::string> decrypt_manifest_db(std::string_view manifest_key, std::string_view data) const;

  // The plaintext of a stored file given its Manifest.db `file` record (an NSKeyedArchiver
  // property list), cut to the record's Size. Fails with a "file blob: ..." text, an unwrap
  // failure or a decryption failure.
  Result<std::string> decrypt_file(std::string_view record, std::string_view data) const;

  // HMAC-SHA-256 under a fixed label over (class big-endian, key) pairs in class order: the key
  // of the encrypted summary store kept with the backup. Depends only on the class keys.
  qvl::Key256 derive_summary_key() const;
};

// The HMAC key of `derive_summary_key`: 28 ASCII characters, never to change, or stores written
// before could not be read.
inline constexpr std::string_view kSummaryKeyLabel = "Quillvault-AI-summary-key-v1";
static_assert(kSummaryKeyLabel.size() == 28);

// Unlocks the backup in `dir` with `password`: reads Manifest.plist's "BackupKeyBag" and
// derives the class keys. Fails with "Unable to read Manifest.plist: {}", "This backup has no
// keybag. Is it actually encrypted?", a keybag text, or "Wrong backup password.". Takes about a
// second with real iteration counts: call it on the blocking pool.
Result<UnlockedKeys> derive_keys(const std::filesystem::path& dir, std::string_view password);

// The two steps of derive_keys, for a caller that needs the keybag's bytes itself: Manifest.plist's
// "BackupKeyBag" (the first two failures above), then the keys derived from those bytes.
Result<std::string> read_keybag(const std::filesystem::path& dir);
Result<UnlockedKeys> derive_keys_from_keybag(std::string_view keybag, std::string_view password);

}  // namespace qv::backup
