// qvl_crypto_hot: the kernels that dominate unlocking and reading an encrypted backup:
// PBKDF2 (HMAC-SHA-1 and HMAC-SHA-256) and AES-256-CBC with a zero IV, over plain byte buffers.
// Stateless apart from the decryptor object; every function may run on any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace qvl {

using Key256 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kNotBlockAligned = "decrypt: ciphertext not block-aligned";

// PBKDF2-HMAC-SHA-1 (RFC 8018 5.2) of `password` and `salt`, filling the whole of `out`.
// An iteration count of 0 counts as 1. Never fails; allocates nothing.
void pbkdf2_sha1(std::string_view password, std::string_view salt, std::uint32_t iterations,
                 std::span<std::uint8_t> out);

// PBKDF2-HMAC-SHA-256, otherwise as `pbkdf2_sha1`.
void pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                   std::span<std::uint8_t> out);

// AES-256-CBC decryption with a zero IV that continues its chain across calls, so a large file
// can be decrypted chunk by chunk with the same bytes as one whole-buffer call. The key is
// expanded once, at construction.
class Aes256CbcDecryptor {
 public:
  explicit Aes256CbcDecryptor(const Key256& key);
  ~Aes256CbcDecryptor();
  Aes256CbcDecryptor(const Aes256CbcDecryptor&) = delete;
  Aes256CbcDecryptor& operator=(const Aes256CbcDecryptor&) = delete;

  // Decrypts `data` in place. Fails with "decrypt: ciphertext not block-aligned" (touching
  // nothing) when its length is not a multiple of 16.
  qv::Status<> decrypt_in_place(std::span<char> data);

 private:
  EVP_CIPHER_CTX* ctx_;
};

// The plaintext of `data`, of the same length: nothing is unpadded. Fails with "decrypt:
// ciphertext not block-aligned" when the length is not a multiple of 16; empty gives empty.
qv::Result<std::string> aes256_cbc_decrypt(const Key256& key, std::string_view data);

// `data` padded with zero bytes to a multiple of 16 (no block added when already aligned),
// encrypted with AES-256-CBC and a zero IV. Never fails.
std::string aes256_cbc_encrypt_padded(const Key256& key, std::string_view data);

}  // namespace qvl
