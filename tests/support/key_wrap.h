// OpenSSL's own RFC 3394 wrap cipher, for tests: an implementation independent of the unwrap
// under test, used to build keybags and classed keys.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "qvl/crypto_hot.h"

namespace qv::test {

inline std::string openssl_wrap(const qvl::Key256& kek, std::string_view key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  EVP_EncryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, kek.data(), nullptr);
  std::string out(key.size() + 8, '\0');
  int written = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &written,
                    reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace qv::test
