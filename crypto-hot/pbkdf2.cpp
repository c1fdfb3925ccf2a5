// PBKDF2 on the raw SHA-1 and SHA-256 compression functions. Each HMAC starts from copies of
// the saved inner and outer states, so one iteration is two compressions of a pre-padded
// block. OpenSSL's *_Transform choose its fastest code for the CPU at run time (SHA extensions
// where present, else AVX2/AVX/SSSE3), which is the whole of the dispatch needed here.
#include "qvl/crypto_hot.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
// The low-level SHA interface is deprecated in OpenSSL 3 but is the only public door to the bare
// compression function; EVP cannot restart from a saved state without allocating.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/sha.h>

namespace qvl {
namespace {

constexpr std::size_t kBlockSize = 64;

void store_big_endian(std::uint32_t word, std::uint8_t* out) {
  word = __builtin_bswap32(word);
  std::memcpy(out, &word, 4);
}

struct Sha1 {
  using Context = SHA_CTX;
  static constexpr std::size_t kDigestSize = 20;
  static void init(Context& c) { SHA1_Init(&c); }
  static void update(Context& c, const void* data, std::size_t size) { SHA1_Update(&c, data, size); }
  static void finish(Context& c, std::uint8_t* digest) { SHA1_Final(digest, &c); }
  static void compress(Context& c, const std::uint8_t* block) { SHA1_Transform(&c, block); }
  static void state_bytes(const Context& c, std::uint8_t* digest) {
    const std::uint32_t words[5] = {c.h0, c.h1, c.h2, c.h3, c.h4};
    for (std::size_t i = 0; i < 5; ++i) store_big_endian(words[i], digest + 4 * i);
  }
};

struct Sha256 {
  using Context = SHA256_CTX;
  static constexpr std::size_t kDigestSize = 32;
  static void init(Context& c) { SHA256_Init(&c); }
  static void update(Context& c, const void* data, std::size_t size) { SHA256_Update(&c, data, size); }
  static void finish(Context& c, std::uint8_t* digest) { SHA256_Final(digest, &c); }
  static void compress(Context& c, const std::uint8_t* block) { SHA256_Transform(&c, block); }
  static void state_bytes(const Context& c, std::uint8_t* digest) {
    for (std::size_t i = 0; i < 8; ++i) store_big_endian(c.h[i], digest + 4 * i);
  }
};

// The states after compressing the key block XOR ipad and XOR opad.
template <class Hash>
struct HmacStates {
  typename Hash::Context inner;
  typename Hash::Context outer;
};

template <class Hash>
HmacStates<Hash> prepare_hmac(std::string_view password) {
  std::uint8_t key_block[kBlockSize] = {};
  if (password.size() > kBlockSize) {
    typename Hash::Context c;
    Hash::init(c);
    Hash::update(c, password.data(), password.size());
    Hash::finish(c, key_block);
  } else {
    std::memcpy(key_block, password.data(), password.size());
  }
  HmacStates<Hash> states;
  std::uint8_t pad[kBlockSize];
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = key_block[i] ^ 0x36;
  Hash::init(states.inner);
  Hash::update(states.inner, pad, kBlockSize);
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = key_block[i] ^ 0x5c;
  Hash::init(states.outer);
  Hash::update(states.outer, pad, kBlockSize);
  OPENSSL_cleanse(key_block, sizeof key_block);
  OPENSSL_cleanse(pad, sizeof pad);
  return states;
}

// U1 = HMAC(salt || block index as 4 bytes big-endian).
template <class Hash>
void first_value(const HmacStates<Hash>& states, std::string_view salt, std::uint32_t index,
                 std::uint8_t* u) {
  std::uint8_t index_bytes[4];
  store_big_endian(index, index_bytes);
  typename Hash::Context c = states.inner;
  Hash::update(c, salt.data(), salt.size());
  Hash::update(c, index_bytes, sizeof index_bytes);
  Hash::finish(c, u);
  c = states.outer;
  Hash::update(c, u, Hash::kDigestSize);
  Hash::finish(c, u);
}

// A block holding a digest-long message after the 64-byte key block: the digest, 0x80, zeros
// and the bit length of the whole HMAC message, so compressing it finishes the hash.
template <class Hash>
void pad_digest_block(std::uint8_t* block) {
  std::memset(block + Hash::kDigestSize, 0, kBlockSize - Hash::kDigestSize);
  block[Hash::kDigestSize] = 0x80;
  store_big_endian(static_cast<std::uint32_t>((kBlockSize + Hash::kDigestSize) * 8),
                   block + kBlockSize - 4);
}

// t ^= u over `size` bytes, eight at a time where it can.
void xor_into(std::uint8_t* t, const std::uint8_t* u, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, t + i, 8);
    std::memcpy(&b, u + i, 8);
    a ^= b;
    std::memcpy(t + i, &a, 8);
  }
  for (; i < size; ++i) t[i] ^= u[i];
}

// T = U1 ^ U2 ^ ... ^ Uc, XORed straight into `t` (only its first `size` bytes are wanted).
template <class Hash>
void derive_block(const HmacStates<Hash>& states, std::string_view salt, std::uint32_t index,
                  std::uint32_t iterations, std::uint8_t* t, std::size_t size) {
  alignas(64) std::uint8_t inner_block[kBlockSize];
  alignas(64) std::uint8_t outer_block[kBlockSize];
  pad_digest_block<Hash>(inner_block);
  pad_digest_block<Hash>(outer_block);
  first_value(states, salt, index, inner_block);
  std::memcpy(t, inner_block, size);
  for (std::uint32_t k = 1; k < iterations; ++k) {
    typename Hash::Context c = states.inner;
    Hash::compress(c, inner_block);
    Hash::state_bytes(c, outer_block);
    c = states.outer;
    Hash::compress(c, outer_block);
    Hash::state_bytes(c, inner_block);
    xor_into(t, inner_block, size);
  }
  OPENSSL_cleanse(inner_block, sizeof inner_block);
  OPENSSL_cleanse(outer_block, sizeof outer_block);
}

template <class Hash>
void pbkdf2(std::string_view password, std::string_view salt, std::uint32_t iterations,
            std::span<std::uint8_t> out) {
  if (out.empty()) return;
  HmacStates<Hash> states = prepare_hmac<Hash>(password);
  std::uint32_t index = 1;
  for (std::size_t done = 0; done < out.size(); done += Hash::kDigestSize, ++index) {
    std::size_t size = std::min(Hash::kDigestSize, out.size() - done);
    derive_block(states, salt, index, iterations, out.data() + done, size);
  }
  OPENSSL_cleanse(&states, sizeof states);
}

}  // namespace

void pbkdf2_sha1(std::string_view password, std::string_view salt, std::uint32_t iterations,
                 std::span<std::uint8_t> out) {
  pbkdf2<Sha1>(password, salt, iterations, out);
}

void pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t iterations,
                   std::span<std::uint8_t> out) {
  pbkdf2<Sha256>(password, salt, iterations, out);
}

}  // namespace qvl

#pragma GCC diagnostic pop
