// Keybag parsing and unlocking on hand-built keybags, with OpenSSL's PBKDF2 and its own RFC 3394
// wrap cipher as independent oracles; RFC 3394 known answers for the unwrap.
#include "backup/keybag.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/key_wrap.h"
#include "util/encoding.h"

namespace {

namespace keybag = qv::backup::keybag;
using namespace std::string_literals;

// Takes a successful decode for granted, so pass only valid hex.
std::string from_hex(std::string_view hex) { return qv::util::hex_decode(hex).value(); }

// Takes at most 32 bytes, as the copy has no bound of its own; a shorter input leaves the rest
// zero.
qvl::Key256 to_key(std::string_view bytes) {
  qvl::Key256 key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string key_bytes(const qvl::Key256& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// Most significant byte first, as keybag integers are stored: 10 becomes 00 00 00 0A.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A record is a four-character tag, a four-byte big-endian length and the value. ITER with
// be32(10) takes 12 bytes: the tag, 00 00 00 04, then 00 00 00 0A. The tag's length isn't checked,
// so a wrong one would shift everything after it.
std::string tlv(std::string_view tag, std::string_view value) {
  return std::string(tag) + be32(static_cast<std::uint32_t>(value.size())) + std::string(value);
}

using qv::test::openssl_wrap;

// Lengths are passed explicitly because the password may be a raw derived key, which can contain
// zero bytes.
qvl::Key256 openssl_pbkdf2(const EVP_MD* md, std::string_view password, std::string_view salt,
                           int iterations) {
  qvl::Key256 key;
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, md, 32, key.data());
  return key;
}

const std::string kSalt = "0123456789abcdefghij";
const std::string kDpSalt = "dp-salt-dp-salt-dp-salt-dp-salt!";
// The umlauts take several bytes each, so a derivation that altered non-ASCII bytes would give
// another key and fail the unlock cases.
const std::string kPassword = "pässwörd";

// The 10 rounds must match the default of header(), or blocks wrapped under this key wouldn't
// open.
qvl::Key256 single_stage(std::string_view password) {
  return openssl_pbkdf2(EVP_sha1(), password, kSalt, 10);
}
// SHA-256 runs first with the DPSL salt and 20 rounds, as in dp_header(). Its raw 32 bytes, not
// their hex, are then the password of the SHA-1 stage.
qvl::Key256 two_stage(std::string_view password) {
  return openssl_pbkdf2(EVP_sha1(), key_bytes(openssl_pbkdf2(EVP_sha256(), password, kDpSalt, 20)),
                        kSalt, 10);
}

// Fills the key with one byte that depends on the class, 0x43 for class 3, so a key filed under
// the wrong class shows up in the comparison.
qvl::Key256 class_key(std::uint32_t c) {
  qvl::Key256 key;
  key.fill(static_cast<std::uint8_t>(0x40 + c));
  return key;
}

// One class block: UUID, CLAS, WRAP, WPKY with class_key(c) (or `key`) wrapped under `passcode`.
std::string block(const qvl::Key256& passcode, std::uint32_t c, std::uint32_t wrap = 3,
                  std::string key = "") {
  // An empty key selects the default, so a block can't be built around an empty one.
  if (key.empty()) key = key_bytes(class_key(c));
  return tlv("UUID", "uuid-of-16-bytes") + tlv("CLAS", be32(c)) + tlv("WRAP", be32(wrap)) +
         tlv("KTYP", be32(0)) + tlv("WPKY", openssl_wrap(passcode, key));
}

// The UUID here is the keybag's own. Only a later UUID starts a class block, so header() has to
// come before the blocks.
std::string header(std::uint32_t iterations = 10) {
  return tlv("VERS", be32(4)) + tlv("TYPE", be32(1)) + tlv("UUID", "own-uuid-16bytes") +
         tlv("SALT", kSalt) + tlv("ITER", be32(iterations));
}

std::string dp_header() { return tlv("DPSL", kDpSalt) + tlv("DPIC", be32(20)); }

TEST(KeyUnwrap, Rfc3394KnownAnswers) {
  // The key encryption key is the 32 bytes 00 to 1F, shared by both vectors.
  qvl::Key256 kek = to_key(from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  const std::pair<const char*, const char*> cases[] = {
      // 4.3: 192 bits of key data with a 256-bit KEK
      {"a8f9bc1612c68b3ff6e6f4fbe30e71e4769c8b80a32cb8958cd5d17d6b254da1",
       "00112233445566778899aabbccddeeff0001020304050607"},
      // 4.6: 256 bits of key data with a 256-bit KEK
      {"28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21",
       "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f"},
  };
  // Wrapping adds 8 bytes, so the 32 and 40 byte inputs must come back as 24 and 32 bytes.
  for (auto [wrapped, plain] : cases) {
    auto key = keybag::aes_unwrap(kek, from_hex(wrapped));
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(qv::util::hex_encode(*key), plain);
  }
}

TEST(KeyUnwrap, LengthsAndIntegrity) {
  qvl::Key256 kek = class_key(1);
  // 0, 8 and 16 are multiples of 8 but shorter than the 24 bytes that the smallest wrapped key
  // takes; 25, 31 and 39 aren't multiples of 8.
  for (std::size_t size : {0, 8, 16, 25, 31, 39}) {
    auto r = keybag::aes_unwrap(kek, std::string(size, 'w'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "key unwrap: bad wrapped-key length") << size;
  }
  auto sixteen = keybag::aes_unwrap(kek, openssl_wrap(kek, std::string(16, 'k')));
  ASSERT_TRUE(sixteen.ok());
  EXPECT_EQ(*sixteen, std::string(16, 'k'));
  std::string tampered = openssl_wrap(kek, std::string(32, 'k'));
  // One flipped bit breaks the integrity check of the unwrap. A wrong passcode fails the same
  // check, which is why the error speaks of the password.
  tampered[20] ^= 1;
  auto bad = keybag::aes_unwrap(kek, tampered);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Wrong backup password.");
}

// One row runs a keybag through both parsing and unlocking; error may come from either step.
struct UnlockCase {
  const char* what;
  std::string keybag;
  std::string password;
  std::string error;                        // empty: success expected
  std::map<std::uint32_t, qvl::Key256> keys;  // expected on success
};

TEST(Keybag, UnlockEdgeCases) {
  const qvl::Key256 one = single_stage(kPassword);
  const qvl::Key256 two = two_stage(kPassword);
  // Serves both as a replacement class key and as a passcode that kPassword doesn't derive.
  const qvl::Key256 other = class_key(9);
  // The passcode bit is the 2 in WRAP: 3 and 2 are unlocked, 1 and 0 skipped. The block wrapped
  // under `other` shows that skipping happens before the unwrap, which would otherwise report a
  // wrong password. In the truncated row the length is 0x100, or 256, with five bytes left. The s
  // suffix keeps the zero bytes in such literals. Two stages need both DPSL and DPIC, and an
  // unused DPIC isn't held to the limit.
  const UnlockCase cases[] = {
      {"shorter than a record", "UUID\x00\x00"s, kPassword, "keybag: missing SALT/ITER", {}},
      {"ITER of 0", header(0) + block(one, 1), kPassword, "keybag: missing SALT/ITER", {}},
      {"no SALT", tlv("ITER", be32(10)) + block(one, 1), kPassword, "keybag: missing SALT/ITER", {}},
      {"length past the end", header() + "WPKY\x00\x00\x01\x00short"s, kPassword,
       "keybag: truncated TLV", {}},
      {"1 to 7 trailing bytes ignored", header() + block(one, 1) + "ABCDEFG", kPassword, "",
       {{1, class_key(1)}}},
      {"3-byte ITER", header() + tlv("ITER", "\x00\x00\x01"s) + block(one, 1), kPassword,
       "keybag: malformed 4-byte integer", {}},
      {"5-byte WRAP in a block", header() + block(one, 1) + tlv("WRAP", "\0\0\0\0\0"s), kPassword,
       "keybag: malformed 4-byte integer", {}},
      {"3-byte CLAS before the first block skipped", header() + tlv("CLAS", "abc") + block(one, 1),
       kPassword, "", {{1, class_key(1)}}},
      {"single stage", header() + block(one, 1) + block(one, 3), kPassword, "",
       {{1, class_key(1)}, {3, class_key(3)}}},
      {"two stages", header() + dp_header() + block(two, 2), kPassword, "", {{2, class_key(2)}}},
      {"DPSL without DPIC is single stage", header() + tlv("DPSL", kDpSalt) + block(one, 2),
       kPassword, "", {{2, class_key(2)}}},
      {"DPIC without DPSL is single stage", header() + tlv("DPIC", be32(20)) + block(one, 2),
       kPassword, "", {{2, class_key(2)}}},
      {"header tags honoured inside a block",
       tlv("UUID", "own") + block(two, 4) + dp_header() + tlv("SALT", kSalt) + tlv("ITER", be32(10)),
       kPassword, "", {{4, class_key(4)}}},
      {"wrong password", header() + block(one, 1), "not-" + kPassword, "Wrong backup password.", {}},
      {"same class twice keeps the later key",
       header() + block(one, 5) + block(one, 5, 3, key_bytes(other)), kPassword, "", {{5, other}}},
      {"blocks without the passcode bit skipped",
       header() + block(one, 1, 1) + block(other, 2, 1) + block(one, 3), kPassword, "",
       {{3, class_key(3)}}},
      {"only blocks without the passcode bit", header() + block(one, 1, 1) + block(one, 2, 0),
       kPassword, "keybag: no passcode-wrapped class keys found", {}},
      {"no blocks at all", header(), kPassword, "keybag: no passcode-wrapped class keys found", {}},
      {"class key of 16 bytes", header() + block(one, 1, 2, std::string(16, 'k')), kPassword,
       "keybag: class key isn't 32 bytes", {}},
      {"ITER above the limit", header(10'000'001) + block(one, 1), kPassword,
       "keybag: iteration count above the supported limit", {}},
      {"DPIC above the limit", header() + tlv("DPSL", kDpSalt) + tlv("DPIC", be32(100'000'001)) +
       block(two, 1), kPassword, "keybag: iteration count above the supported limit", {}},
      {"unused DPIC above the limit", header() + tlv("DPIC", be32(0xFFFFFFFF)) + block(one, 1),
       kPassword, "", {{1, class_key(1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = keybag::parse(c.keybag);
    // A parse error is carried into the same result type, so the checks below needn't know which
    // step failed.
    auto keys = parsed ? keybag::unlock_class_keys(*parsed, c.password)
                       : qv::Result<keybag::ClassKeys>(qv::fail(parsed.error()));
    if (c.error.empty()) {
      ASSERT_TRUE(keys.ok()) << keys.error();
      // Compares whole maps, so a key for a class that should have been skipped fails as well as a
      // missing one.
      EXPECT_EQ(*keys, c.keys);
    } else {
      ASSERT_FALSE(keys.ok());
      EXPECT_EQ(keys.error(), c.error);
    }
  }
}

TEST(Keybag, ParseKeepsHeaderAndBlocksInOrder) {
  // Parsing doesn't unwrap anything, so any passcode will do for the first block. The second has
  // neither WRAP nor WPKY.
  auto parsed = keybag::parse(header() + dp_header() + block(class_key(0), 7, 2) +
                              tlv("UUID", "x") + tlv("CLAS", be32(8)));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->header.salt, kSalt);
  EXPECT_EQ(parsed->header.iterations, 10u);
  EXPECT_EQ(parsed->header.dp_salt, kDpSalt);
  EXPECT_EQ(parsed->header.dp_iterations, 20u);
  // Three UUID records give two blocks, since the first belongs to the header.
  ASSERT_EQ(parsed->blocks.size(), 2u);
  EXPECT_EQ(parsed->blocks[0].protection_class, 7u);
  EXPECT_EQ(parsed->blocks[0].wrap_flags, 2u);
  // A 32-byte class key plus the 8 bytes that wrapping adds.
  EXPECT_EQ(parsed->blocks[0].wrapped_key.size(), 40u);
  EXPECT_EQ(parsed->blocks[1].protection_class, 8u);
  // A block without WRAP reads as flags 0 and so lacks the passcode bit; parsing still keeps it.
  EXPECT_EQ(parsed->blocks[1].wrap_flags, 0u);
  EXPECT_TRUE(parsed->blocks[1].wrapped_key.empty());
}

}  // namespace
