// AES-256-CBC with a zero IV on OpenSSL's EVP cipher, which uses AES-NI where present and
// decrypts CBC several blocks at a time. The key is expanded once per context.
#include "qvl/crypto_hot.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <openssl/evp.h>

namespace qvl {
namespace {

constexpr std::size_t kAesBlock = 16;

EVP_CIPHER_CTX* new_cbc_context(const Key256& key, bool encrypt) {
  static const unsigned char zero_iv[kAesBlock] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Failing here means no memory or a crippled OpenSSL: nothing sensible can continue.
  if (ctx == nullptr ||
      EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), zero_iv, encrypt ? 1 : 0) != 1)
    std::abort();
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

// Runs the context over whole blocks in place. OpenSSL's int length caps one update, so large
// buffers go through in slices; the chain carries over between them.
void cipher_in_place(EVP_CIPHER_CTX* ctx, unsigned char* data, std::size_t size) {
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  while (size > 0) {
    std::size_t take = size < kSlice ? size : kSlice;
    int written = 0;
    if (EVP_CipherUpdate(ctx, data, &written, data, static_cast<int>(take)) != 1) std::abort();
    data += take;
    size -= take;
  }
}

// A new buffer holding a copy of `data`. Large buffers ask for huge pages before their first
// touch: on a fresh mapping the page faults otherwise cost more than the decryption itself.
std::string fresh_copy(std::string_view data) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  std::string copy;
  copy.reserve(data.size());
  if (data.size() >= 2 * kHugePage) {
    auto start = reinterpret_cast<std::uintptr_t>(copy.data());
    std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    std::uintptr_t last = (start + data.size()) & ~(kHugePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  copy.append(data);
  return copy;
}

}  // namespace

Aes256CbcDecryptor::Aes256CbcDecryptor(const Key256& key) : ctx_(new_cbc_context(key, false)) {}

Aes256CbcDecryptor::~Aes256CbcDecryptor() { EVP_CIPHER_CTX_free(ctx_); }

qv::Status<> Aes256CbcDecryptor::decrypt_in_place(std::span<char> data) {
  if (data.size() % kAesBlock != 0) return qv::fail(std::string(kNotBlockAligned));
  cipher_in_place(ctx_, reinterpret_cast<unsigned char*>(data.data()), data.size());
  return qv::ok();
}

qv::Result<std::string> aes256_cbc_decrypt(const Key256& key, std::string_view data) {
  if (data.size() % kAesBlock != 0) return qv::fail(std::string(kNotBlockAligned));
  std::string plain = fresh_copy(data);
  Aes256CbcDecryptor decryptor(key);
  if (auto done = decryptor.decrypt_in_place(plain); !done) return qv::fail(done.error());
  return plain;
}

std::string aes256_cbc_encrypt_padded(const Key256& key, std::string_view data) {
  std::size_t padded = (data.size() + kAesBlock - 1) / kAesBlock * kAesBlock;
  std::string buffer(padded, '\0');
  buffer.replace(0, data.size(), data);
  EVP_CIPHER_CTX* ctx = new_cbc_context(key, true);
  cipher_in_place(ctx, reinterpret_cast<unsigned char*>(buffer.data()), buffer.size());
  EVP_CIPHER_CTX_free(ctx);
  return buffer;
}

}  // namespace qvl
