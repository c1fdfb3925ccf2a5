// Known answers and edge cases of the PBKDF2 and AES-256-CBC kernels, with OpenSSL's own
// PBKDF2 and a one-call decryption as oracles where no published vector covers a case.
#include "qvl/crypto_hot.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "util/encoding.h"

namespace {

// The decode result is unwrapped without a check, so callers pass only well-formed hex with two
// digits for each byte.
std::string from_hex(std::string_view hex) { return qv::util::hex_decode(hex).value(); }

// Takes any contiguous container of byte-sized elements with data() and size(), so the vectors
// filled by the kernels and the strings returned by the AES calls print the same way. Nothing
// stops at a zero byte, because the length comes from size().
template <class Bytes>
std::string to_hex(const Bytes& bytes) {
  return qv::util::hex_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

enum class Hash { Sha1, Sha256 };

// The kernels take no length argument: the size of the buffer tells them how many bytes to derive.
// The result is hex, so it has twice `size` characters, and a substring of it counts digits, not
// bytes.
std::string derive(Hash hash, std::string_view password, std::string_view salt,
                   std::uint32_t iterations, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  if (hash == Hash::Sha1)
    qvl::pbkdf2_sha1(password, salt, iterations, out);
  else
    qvl::pbkdf2_sha256(password, salt, iterations, out);
  return to_hex(out);
}

// The oracle returns the same hex form as derive(), so the two can be compared directly. Sizes are
// passed explicitly, which keeps empty passwords and salts ordinary input.
std::string openssl_derive(Hash hash, std::string_view password, std::string_view salt,
                           int iterations, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations,
                    hash == Hash::Sha1 ? EVP_sha1() : EVP_sha256(), static_cast<int>(size),
                    out.data());
  return to_hex(out);
}

// The copy is bounded by the decoded text and not by the key, so the hex must not decode to more
// bytes than a Key256 holds. A shorter text would leave zeros at the end of the key.
qvl::Key256 key_from_hex(std::string_view hex) {
  std::string bytes = from_hex(hex);
  qvl::Key256 key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// expected_hex holds two digits for each of the `size` bytes: a size of 20 goes with 40 digits.
struct KnownAnswer {
  Hash hash;
  std::string password;
  std::string salt;
  std::uint32_t iterations;
  std::size_t size;
  std::string expected_hex;
};

TEST(Pbkdf2, PublishedVectors) {
  using namespace std::string_literals;
  // The s suffix matters for the password and salt with an embedded zero: a plain literal would be
  // cut to "pass" and "sa" on conversion to std::string. The 25-byte SHA-1 case needs two blocks,
  // 20 bytes from the first and 5 from the second. The case with 16777216 iterations dominates the
  // running time.
  const KnownAnswer cases[] = {
      // RFC 6070
      {Hash::Sha1, "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {Hash::Sha1, "password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {Hash::Sha1, "password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {Hash::Sha1, "password", "salt", 16777216, 20, "ee8b5fbd5898576167fd25b99fd19a2286c8d528"},
      {Hash::Sha1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {Hash::Sha1, "pass\0word"s, "sa\0lt"s, 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
      // RFC 7914 section 11
      {Hash::Sha256, "passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {Hash::Sha256, "Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + " / " + std::to_string(c.iterations));
    EXPECT_EQ(derive(c.hash, c.password, c.salt, c.iterations, c.size), c.expected_hex);
  }
}

// Key-block and output-block boundaries, where padding and block-index faults show.
TEST(Pbkdf2, AgreesWithOpenSslAcrossBoundaries) {
  // Both hashes work on 64-byte blocks. A 63-byte key is padded with one zero, 64 bytes fit
  // exactly, and from 65 on HMAC hashes the key first.
  const std::size_t password_sizes[] = {0, 1, 63, 64, 65, 200};
  // PBKDF2 appends a 4-byte block index to the salt. With 60 bytes the two fill a hash block
  // exactly, so the hash's own padding moves to the next one; 130 + 4 bytes span two full blocks
  // and 6 bytes of a third.
  const std::size_t salt_sizes[] = {0, 4, 60, 130};
  // The sizes sit around multiples of the digest lengths, 20 and 32 bytes. 100 bytes are exactly
  // five SHA-1 blocks, but three SHA-256 blocks and 4 bytes of a fourth.
  const std::size_t output_sizes[] = {1, 19, 20, 21, 31, 32, 33, 40, 64, 65, 100};
  for (Hash hash : {Hash::Sha1, Hash::Sha256}) {
    for (std::size_t p : password_sizes) {
      for (std::size_t s : salt_sizes) {
        for (std::size_t o : output_sizes) {
          std::string password(p, 'p'), salt(s, '\xa5');
          // Varied letters make the position of a byte matter, so a key copied in the wrong order
          // or from the wrong offset changes the result.
          for (std::size_t i = 0; i < p; ++i) password[i] = static_cast<char>('a' + i % 26);
          SCOPED_TRACE(testing::Message() << "hash " << int(hash) << " p " << p << " s " << s
                                          << " o " << o);
          // Three iterations are enough to go through the repeated HMAC and the XOR of its
          // results, and keep the 2 * 6 * 4 * 11 = 528 combinations cheap.
          EXPECT_EQ(derive(hash, password, salt, 3, o), openssl_derive(hash, password, salt, 3, o));
        }
      }
    }
  }
}

TEST(Pbkdf2, EdgeCases) {
  // 0 iterations behaves like 1.
  EXPECT_EQ(derive(Hash::Sha1, "password", "salt", 0, 20), derive(Hash::Sha1, "password", "salt", 1, 20));
  EXPECT_EQ(derive(Hash::Sha256, "password", "salt", 0, 32),
            derive(Hash::Sha256, "password", "salt", 1, 32));
  // The 33rd byte comes from the second block.
  std::string two_blocks = derive(Hash::Sha256, "pw", "salt", 5, 64);
  // 33 bytes are 66 hex digits. Asking for less output must only cut the stream short, never
  // change the bytes before the cut.
  EXPECT_EQ(derive(Hash::Sha256, "pw", "salt", 5, 33), two_blocks.substr(0, 66));
  // A 65-byte password is replaced by its digest.
  std::string long_password(65, 'x');
  unsigned char sha1[20], sha256[32];
  SHA1(reinterpret_cast<const unsigned char*>(long_password.data()), 65, sha1);
  SHA256(reinterpret_cast<const unsigned char*>(long_password.data()), 65, sha256);
  // The digest is passed with its length of 20, since it may contain zero bytes. Being shorter
  // than a hash block, it is used as the key unhashed, so both calls end up with the same HMAC
  // key.
  EXPECT_EQ(derive(Hash::Sha1, long_password, "salt", 7, 20),
            derive(Hash::Sha1, std::string(reinterpret_cast<char*>(sha1), 20), "salt", 7, 20));
  EXPECT_EQ(derive(Hash::Sha256, long_password, "salt", 7, 32),
            derive(Hash::Sha256, std::string(reinterpret_cast<char*>(sha256), 32), "salt", 7, 32));
  // An empty output is left alone.
  qvl::pbkdf2_sha256("pw", "salt", 1, {});
}

const char kFipsKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char kFipsPlain[] = "00112233445566778899aabbccddeeff";
const char kFipsCipher[] = "8ea2b7ca516745bfeafc49904b496089";

// FIPS-197 C.3: one block under CBC with a zero IV is the bare block cipher.
TEST(AesCbc, Fips197Aes256) {
  qvl::Key256 key = key_from_hex(kFipsKey);
  // The plaintext is exactly 16 bytes, so no padding is added and the result is a single block
  // that can be compared whole.
  EXPECT_EQ(to_hex(qvl::aes256_cbc_encrypt_padded(key, from_hex(kFipsPlain))), kFipsCipher);
  auto plain = qvl::aes256_cbc_decrypt(key, from_hex(kFipsCipher));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(to_hex(*plain), kFipsPlain);
}

TEST(AesCbc, DecryptLengths) {
  qvl::Key256 key = key_from_hex(kFipsKey);
  // Lengths on both sides of one block, a single byte and one short of two blocks. The content is
  // irrelevant, as the length alone decides the refusal.
  for (std::size_t size : {15, 17, 1, 31}) {
    auto r = qvl::aes256_cbc_decrypt(key, std::string(size, 'c'));
    ASSERT_FALSE(r.ok()) << size;
    EXPECT_EQ(r.error(), "decrypt: ciphertext not block-aligned");
  }
  // Zero is a multiple of 16, so empty input is a success with empty output and not a misaligned
  // one.
  auto empty = qvl::aes256_cbc_decrypt(key, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
}

TEST(AesCbc, EncryptPadsWithZerosToTheBlock) {
  qvl::Key256 key = key_from_hex(kFipsKey);
  // Each pair is the data length and the expected ciphertext length: 17 rounds up to 32, and 100
  // to 7 * 16 = 112. Lengths 0 and 16 stay as they are, since zero padding adds no extra block to
  // aligned data.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 16}, {16, 16}, {17, 32}, {100, 112}};
  for (auto [in, out] : cases) {
    std::string data(in, '\0');
    for (std::size_t i = 0; i < in; ++i) data[i] = static_cast<char>(i * 7 + 1);
    std::string cipher = qvl::aes256_cbc_encrypt_padded(key, data);
    ASSERT_EQ(cipher.size(), out) << in;
    auto plain = qvl::aes256_cbc_decrypt(key, cipher);
    ASSERT_TRUE(plain.ok());
    // Decryption keeps the padding zeros. The data alone cannot tell them from real trailing
    // zeros, so a caller has to know the original length.
    EXPECT_EQ(*plain, data + std::string(out - in, '\0')) << in;
  }
}

// Chunked decryption must chain across calls and give the bytes of one whole call.
TEST(AesCbc, ChunkedDecryptionEqualsWhole) {
  qvl::Key256 key = key_from_hex(kFipsKey);
  std::string data(16 * 97, '\0');
  // The first byte of block k is 497 * k mod 256, different for each of the 97 blocks, so a
  // swapped or repeated block cannot go unnoticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 16);
  std::string cipher = qvl::aes256_cbc_encrypt_padded(key, data);
  std::string chunked = cipher;
  qvl::Aes256CbcDecryptor decryptor(key);
  // Chunks of 1, 0, 20, 3 and 73 blocks, together all 97. The empty chunk must leave the chaining
  // value untouched for the one after it.
  const std::size_t chunks[] = {16, 0, 320, 48, 16 * 97 - 384};
  std::size_t at = 0;
  for (std::size_t size : chunks) {
    // CBC needs the previous ciphertext block to recover the next plaintext block. Decrypting in
    // place overwrites that block, so the decryptor has to carry it from call to call; a new
    // decryptor for each chunk would spoil the first block of every chunk after the first.
    ASSERT_TRUE(decryptor.decrypt_in_place(std::span<char>(chunked.data() + at, size)).ok());
    at += size;
  }
  EXPECT_EQ(chunked, data);
  auto misaligned = decryptor.decrypt_in_place(std::span<char>(chunked.data(), 8));
  ASSERT_FALSE(misaligned.ok());
  EXPECT_EQ(misaligned.error(), "decrypt: ciphertext not block-aligned");
}

}  // namespace
