// minisign signatures checked with OpenSSL's Ed25519: the public key, the signature file, the
// key id, the signature over the file (the prehashed "ED" form over its BLAKE2b-512 digest, or
// the legacy "Ed" form over the bytes) and the global signature over the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qv::update {

// A minisign public-key file:
//   untrusted comment: minisign public key 5C1EA5D1E2D4C9A3
//   RWSjydTi0aUeXHr...   (Base64 of "Ed", the 8-byte key id, the 32-byte Ed25519 key)
struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Reads the key as the configuration gives it: the Base64 text of the whole key file.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view base64_file);

// The key id as minisign prints it (hexadecimal of the little-endian number, upper case).
std::string key_id_text(const std::array<uint8_t, 8>& id);

// Checks `data` against a minisign signature file (its text), before anyone writes the data:
//   untrusted comment: signature from minisign secret key
//   RUSjydTi...            ("ED" or "Ed", key id, 64-byte signature)
//   trusted comment: timestamp:1700000000	file:quillvault
//   Zm9v...                (64-byte signature over the signature and the trusted comment)
// Fails with a readable text naming what does not match.
[[nodiscard]] Status<> verify(const PublicKey& key, std::string_view signature_file,
                              std::string_view data);

}  // namespace qv::update
