// Keybag TLV walk, passcode-key derivation and class-key unwrapping.
#include "backup/keybag.h"

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace qv::backup::keybag {
namespace {

// A bit to test within wrap_flags, not a value to compare with: flags of 3 pass, flags of 1 do
// not.
constexpr std::uint32_t kPasscodeWrapped = 2;
// Four tag bytes, then a four-byte big-endian length.
constexpr std::size_t kRecordHeaderSize = 8;

// Needs at least four bytes. Each goes through uint8_t first, since a signed char of 0xFF would
// otherwise widen to 0xFFFFFFFF and spoil the other bytes. 00 00 27 10 gives 0x2710, 10000.
std::uint32_t big_endian_32(std::string_view bytes) {
  auto b = [&](std::size_t i) { return std::uint32_t{static_cast<std::uint8_t>(bytes[i])}; };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

Result<std::uint32_t> integer_value(std::string_view value) {
  if (value.size() != 4) return fail("keybag: malformed 4-byte integer");
  return big_endian_32(value);
}

// The walk's state: the header, the finished blocks, and the block being filled.
struct Walk {
  Keybag keybag;
  bool seen_uuid = false;
  // Empty until the second UUID, which is how take_record tells header records from class records.
  std::optional<ClassKeyBlock> current;

  void start_block() {
    if (current) keybag.blocks.push_back(std::move(*current));
    current = ClassKeyBlock{};
  }
};

// The first UUID belongs to the keybag itself and each later one opens a class block, so three
// UUIDs give two blocks. CLAS, WRAP and WPKY ahead of the second UUID are skipped, as are unknown
// tags. A repeated tag overwrites the earlier value.
Status<> take_record(Walk& walk, std::string_view tag, std::string_view value) {
  KeybagHeader& header = walk.keybag.header;
  if (tag == "UUID") {
    if (walk.seen_uuid) walk.start_block();
    walk.seen_uuid = true;
  } else if (tag == "SALT") {
    header.salt = std::string(value);
  } else if (tag == "DPSL") {
    header.dp_salt = std::string(value);
  } else if (tag == "ITER" || tag == "DPIC" || (walk.current && (tag == "CLAS" || tag == "WRAP"))) {
    QV_TRY_ASSIGN(auto number, integer_value(value));
    if (tag == "ITER") header.iterations = number;
    if (tag == "DPIC") header.dp_iterations = number;
    if (tag == "CLAS") walk.current->protection_class = number;
    if (tag == "WRAP") walk.current->wrap_flags = number;
  } else if (walk.current && tag == "WPKY") {
    walk.current->wrapped_key = std::string(value);
  }
  return ok();
}

// With both DPSL and DPIC present, the password goes through PBKDF2-SHA256 first and the raw bytes
// of that result serve as the password of the SHA1 stage; otherwise the SHA1 stage takes the
// password directly.
Result<qvl::Key256> passcode_key(const KeybagHeader& header, std::string_view password) {
  if (header.salt.empty() || header.iterations == 0) return fail("keybag: missing SALT/ITER");
  bool two_stages = header.dp_salt && header.dp_iterations;
  if (header.iterations > kMaxIterations || (two_stages && *header.dp_iterations > kMaxDpIterations))
    return fail("keybag: iteration count above the supported limit");
  qvl::Key256 key;
  if (!two_stages) {
    qvl::pbkdf2_sha1(password, header.salt, header.iterations, key);
    return key;
  }
  qvl::Key256 first;
  qvl::pbkdf2_sha256(password, *header.dp_salt, *header.dp_iterations, first);
  qvl::pbkdf2_sha1(std::string_view(reinterpret_cast<const char*>(first.data()), first.size()),
                   header.salt, header.iterations, key);
  OPENSSL_cleanse(first.data(), first.size());
  return key;
}

// AES-256 single-block decryption with the key schedule prepared once.
class BlockDecryptor {
 public:
  explicit BlockDecryptor(const qvl::Key256& key) : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr ||
        EVP_DecryptInit_ex(ctx_, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1)
      std::abort();
    // With padding on, OpenSSL holds back the last full block until a final call, and decrypt
    // would get no output for its single block.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~BlockDecryptor() { EVP_CIPHER_CTX_free(ctx_); }
  // A copy would free the same context twice.
  BlockDecryptor(const BlockDecryptor&) = delete;
  BlockDecryptor& operator=(const BlockDecryptor&) = delete;

  void decrypt(std::uint8_t block[16]) {
    int written = 0;
    if (EVP_DecryptUpdate(ctx_, block, &written, block, 16) != 1) std::abort();
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace

// Records laid end to end, e.g. a 4-byte integer record, hex:
//   49544552 00000004 00002710     "ITER", length 4, 10000
Result<Keybag> parse(std::string_view data) {
  Walk walk;
  std::size_t position = 0;
  // position never passes data.size(), so the subtraction cannot wrap. Fewer than eight bytes left
  // over at the end are ignored.
  while (data.size() - position >= kRecordHeaderSize) {
    std::string_view tag = data.substr(position, 4);
    std::uint32_t length = big_endian_32(data.substr(position + 4, 4));
    position += kRecordHeaderSize;
    // Compared with what remains instead of adding length to position, so no sum can overflow.
    if (length > data.size() - position) return fail("keybag: truncated TLV");
    QV_TRY(take_record(walk, tag, data.substr(position, length)));
    position += length;
  }
  // No further UUID follows the last block to push it, so it is added here.
  if (walk.current) walk.keybag.blocks.push_back(std::move(*walk.current));
  return std::move(walk.keybag);
}

Result<std::string> aes_unwrap(const qvl::Key256& kek, std::string_view wrapped) {
  if (wrapped.size() < 24 || wrapped.size() % 8 != 0) return fail("key unwrap: bad wrapped-key length");
  // The number of 8-byte key parts after the leading check value: 40 wrapped bytes give n = 4 and
  // a 32-byte key.
  const std::size_t n = wrapped.size() / 8 - 1;
  std::uint8_t a[8];
  std::memcpy(a, wrapped.data(), 8);
  std::string r(wrapped.substr(8));
  BlockDecryptor aes(kek);
  for (int j = 5; j >= 0; --j) {
    for (std::size_t i = n; i >= 1; --i) {
      // Counts the wrapping steps backwards: for n = 4 it runs from 4 * 5 + 4 = 24 down to 1.
      std::uint64_t t = n * static_cast<std::uint64_t>(j) + i;
      std::uint8_t block[16];
      std::memcpy(block, a, 8);
      // XORs t into the first half as a big-endian number, its lowest byte at block[7].
      for (int k = 0; k < 8; ++k) block[7 - k] ^= static_cast<std::uint8_t>(t >> (8 * k));
      std::memcpy(block + 8, r.data() + 8 * (i - 1), 8);
      aes.decrypt(block);
      std::memcpy(a, block, 8);
      std::memcpy(r.data() + 8 * (i - 1), block + 8, 8);
      OPENSSL_cleanse(block, sizeof block);
    }
  }
  static const std::uint8_t kIntegrityCheck[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
  // A wrong password first shows here, as nothing earlier can tell a wrong key from the right one.
  if (std::memcmp(a, kIntegrityCheck, 8) != 0) {
    OPENSSL_cleanse(r.data(), r.size());
    return fail("Wrong backup password.");
  }
  return r;
}

namespace {

Result<ClassKeys> unwrap_class_keys(const std::vector<ClassKeyBlock>& blocks,
                                    const qvl::Key256& passcode) {
  ClassKeys keys;
  for (const ClassKeyBlock& block : blocks) {
    // Blocks not wrapped with the passcode key cannot be opened by it and are passed over, not
    // treated as errors.
    if ((block.wrap_flags & kPasscodeWrapped) == 0 || block.wrapped_key.empty()) continue;
    // Bound in place, so the cleanse below reaches the only copy of the key.
    QV_TRY_ASSIGN(auto&& key, aes_unwrap(passcode, block.wrapped_key));
    if (key.size() != 32) return fail("keybag: class key isn't 32 bytes");
    // A class that occurs twice keeps the key of its later block.
    std::memcpy(keys[block.protection_class].data(), key.data(), 32);
    OPENSSL_cleanse(key.data(), key.size());
  }
  if (keys.empty()) return fail("keybag: no passcode-wrapped class keys found");
  return keys;
}

}  // namespace

Result<ClassKeys> unlock_class_keys(const Keybag& keybag, std::string_view password) {
  // Bound in place, so the cleanse below reaches the only copy of the key.
  QV_TRY_ASSIGN(auto&& passcode, passcode_key(keybag.header, password));
  // Held instead of returned at once, so the passcode key is wiped after a failed unwrap too.
  auto keys = unwrap_class_keys(keybag.blocks, passcode);
  OPENSSL_cleanse(passcode.data(), passcode.size());
  return keys;
}

}  // namespace qv::backup::keybag
