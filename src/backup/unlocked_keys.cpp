// Class-key use: classed-key unwrapping, Manifest.db and stored-file decryption, the summary
// key, and deriving the keys from Manifest.plist and a password.
#include "backup/unlocked_keys.h"

#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/plist.h"

namespace qv::backup {
namespace {

// Byte 0 is the least significant, so 04 00 00 00 gives 4. The cast through uint8_t keeps a byte
// of 0x80 or above from sign-extending into the higher bits. Needs at least four bytes, which
// unwrap_classed_key checks first.
std::uint32_t little_endian_32(std::string_view bytes) {
  auto b = [&](std::size_t i) { return std::uint32_t{static_cast<std::uint8_t>(bytes[i])}; };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

bool starts_like_sqlite(std::string_view plain) {
  // The explicit length of 16 keeps the terminating zero byte, which is part of the header; a view
  // built from the bare literal would stop after 15 characters.
  static constexpr std::string_view kHeader{"SQLite format 3\0", 16};
  return plain.size() >= kHeader.size() && plain.substr(0, kHeader.size()) == kHeader;
}

// Scans in index order and takes the first match, so entries such as the leading "$null" string
// are passed over by the kind test before find is called on them.
Result<plist::Node> first_object_with_size_and_key(plist::Node objects) {
  for (std::size_t i = 0; i < objects.size(); ++i) {
    plist::Node object = objects.at(i);
    if (object.kind() == plist::Kind::Dict && object.find("Size").present() &&
        object.find("EncryptionKey").present())
      return object;
  }
  return fail("file blob: no object with Size + EncryptionKey");
}

}  // namespace

Result<std::string> read_keybag(const std::filesystem::path& dir) {
  auto document = plist::read_file(dir / "Manifest.plist");
  if (!document) return fail(fmt::format("Unable to read Manifest.plist: {}", document.error()));
  plist::Node root = document->root();
  // A root of another kind becomes a failure here, so it ends in the same "no keybag" text as a
  // missing or unreadable entry.
  auto keybag = root.kind() == plist::Kind::Dict ? root.find("BackupKeyBag").data()
                                                 : Result<std::string>(fail("not a dictionary"));
  if (!keybag) return fail("This backup has no keybag. Is it actually encrypted?");
  return std::move(*keybag);
}

Result<FileRecord> read_file_record(std::string_view record) {
  auto document = plist::parse(record);
  if (!document) return fail(fmt::format("file blob: not a plist: {}", document.error()));
  plist::Node root = document->root();
  plist::Node objects = root.find("$objects");
  if (root.kind() != plist::Kind::Dict || objects.kind() != plist::Kind::Array)
    return fail("file blob: no $objects");
  QV_TRY_ASSIGN(auto object, first_object_with_size_and_key(objects));
  FileRecord result;
  auto size = object.find("Size").uint64();
  result.size = size ? *size : 0;
  auto reference = object.find("EncryptionKey").uid();
  // The UID is an index into $objects: UID(2) selects the third entry. It comes from the record
  // itself, so it is checked against the array size before use.
  auto data = reference && *reference < objects.size()
                  ? objects.at(*reference).find("NS.data").data()
                  : Result<std::string>(fail("no reference"));
  if (!data) return fail("file blob: EncryptionKey has no NS.data");
  result.classed_key = std::move(*data);
  return result;
}

Result<qvl::Key256> UnlockedKeys::unwrap_classed_key(std::string_view classed) const {
  // The class prefix takes four bytes. Input of exactly four passes and hands aes_unwrap an empty
  // wrapped key.
  if (classed.size() < 4) return fail("wrapped key: too short");
  std::uint32_t protection_class = little_endian_32(classed);
  auto class_key = class_keys.find(protection_class);
  if (class_key == class_keys.end())
    return fail(fmt::format("no unlocked key for protection class {}", protection_class));
  // Bound in place, so the cleanse below reaches the only copy of the key.
  QV_TRY_ASSIGN(auto&& unwrapped, keybag::aes_unwrap(class_key->second, classed.substr(4)));
  // RFC 3394 wrapping adds 8 bytes, so a 40-byte wrapped key yields 32. The length must be settled
  // before the memcpy, which reads key.size() bytes.
  if (unwrapped.size() != 32) return fail("wrapped key: unwrapped key isn't 32 bytes");
  qvl::Key256 key;
  std::memcpy(key.data(), unwrapped.data(), key.size());
  OPENSSL_cleanse(unwrapped.data(), unwrapped.size());
  return key;
}

Result<std::string> UnlockedKeys::decrypt_manifest_db(std::string_view manifest_key,
                                                      std::string_view data) const {
  // Bound in place, so the cleanse below reaches the only copy of the key.
  QV_TRY_ASSIGN(auto&& key, unwrap_classed_key(manifest_key));
  auto plain = qvl::aes256_cbc_decrypt(key, data);
  // Wiped before the result is examined, so a failed decryption clears the key as well.
  OPENSSL_cleanse(key.data(), key.size());
  if (!plain) return plain;
  // CBC carries no integrity check, so a wrong key can yield garbage without an error; the header
  // test is what catches that.
  if (!starts_like_sqlite(*plain))
    return fail("Decrypted Manifest.db is not a SQLite database. Wrong password?");
  return plain;
}

Result<std::string> UnlockedKeys::decrypt_file(std::string_view record, std::string_view data) const {
  QV_TRY_ASSIGN(auto file, read_file_record(record));
  // Bound in place, so the cleanse below reaches the only copy of the key.
  QV_TRY_ASSIGN(auto&& key, unwrap_classed_key(file.classed_key));
  auto plain = qvl::aes256_cbc_decrypt(key, data);
  OPENSSL_cleanse(key.data(), key.size());
  if (!plain) return plain;
  // Only ever shortens: with a Size of 1234, a 1248-byte plaintext loses its last 14 bytes, while
  // a Size beyond the plaintext leaves it as it is.
  if (file.size < plain->size()) plain->resize(file.size);
  return plain;
}

// The result depends on the class order, the four-byte class width and the label together;
// changing one of them yields a different key for the same backup.
qvl::Key256 UnlockedKeys::derive_summary_key() const {
  std::string message;
  for (const auto& [protection_class, key] : class_keys) {  // std::map: ascending class
    // Most significant byte first, so class 4 is appended as 00 00 00 04, the reverse of the
    // prefix on a classed key.
    for (int shift = 24; shift >= 0; shift -= 8)
      message.push_back(static_cast<char>(protection_class >> shift));
    message.append(reinterpret_cast<const char*>(key.data()), key.size());
  }
  qvl::Key256 mac;
  unsigned int mac_size = 0;
  // The fixed label is the HMAC key and the class keys are the message. SHA-256 writes 32 bytes
  // into mac.
  HMAC(EVP_sha256(), kSummaryKeyLabel.data(), static_cast<int>(kSummaryKeyLabel.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &mac_size);
  OPENSSL_cleanse(message.data(), message.size());
  return mac;
}

Result<UnlockedKeys> derive_keys(const std::filesystem::path& dir, std::string_view password) {
  QV_TRY_ASSIGN(auto keybag_bytes, read_keybag(dir));
  return derive_keys_from_keybag(keybag_bytes, password);
}

// The keybag is parsed before the password is used, so a malformed one fails without the slow
// derivation.
Result<UnlockedKeys> derive_keys_from_keybag(std::string_view keybag_bytes,
                                             std::string_view password) {
  QV_TRY_ASSIGN(auto parsed, keybag::parse(keybag_bytes));
  QV_TRY_ASSIGN(auto keys, keybag::unlock_class_keys(parsed, password));
  return UnlockedKeys{std::move(keys)};
}

}  // namespace qv::backup
