// minisign verification: the file shapes are parsed strictly, then every signature is checked
// with OpenSSL; nothing of the data is trusted until all of it holds.
#include "update/minisign.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/encoding.h"

namespace qv::update {

namespace {

// Checks a downloaded package against a public key. parse_public_key unpacks the configured key
// into its id and raw bytes; verify unpacks the signature file the same way, compares the ids,
// then checks two signatures with that one key: first the one over the package, then the one over
// the first signature and the trusted comment. A file whose shape is off is refused before any
// cryptography runs, and success is reported only at the very end.
constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix. It is cut off with it, because the global signature
// covers only the text that follows.
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a small text file, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line end adds no empty line, so
  // "a\nb\n" gives two lines, which matters to callers that demand an exact count.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  }
  return out;
}

bool ed25519_verify(const PublicKey& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx || signature.size() != 64) return false;
  // No digest is named because Ed25519 does its own hashing; OpenSSL refuses one here.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match. Errors can be negative, so the result must not be used as a truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, EVP_blake2b512(), nullptr) != 1 || size != 64)
    return fail("BLAKE2b-512 is not available");
  return std::string(reinterpret_cast<char*>(out), size);
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  std::string out;
  // Runs from the last byte to the first, because the id is stored with its lowest byte first.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  auto file = util::base64_decode(base64_file);
  if (!file) return fail("the update key is not Base64: " + file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail("the update key is not a minisign public-key file");
  auto raw = util::base64_decode(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which makes the fixed
  // offsets below valid.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
    return fail("the update key is not a minisign Ed25519 public key");
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Status<> verify(const PublicKey& key, std::string_view signature_file, std::string_view data) {
  auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("the update signature is not a minisign signature file");
  auto sig = util::base64_decode(lines[1]);
  auto global = util::base64_decode(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail("the update signature is not a minisign signature file");
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  std::array<uint8_t, 8> key_id;
  std::copy(sig->begin() + 2, sig->begin() + 10, key_id.begin());
  std::string_view signature = std::string_view(*sig).substr(10);
  // Compared first so that a package signed with another key is reported as that, not as a damaged
  // one.
  if (key_id != key.key_id)
    return fail(fmt::format("the update was signed with another key ({}, expected {})",
                            key_id_text(key_id), key_id_text(key.key_id)));

  bool good = false;
  if (algorithm == "ED") {
    QV_TRY_ASSIGN(auto digest, blake2b512(data));
    good = ed25519_verify(key, signature, digest);
  } else if (algorithm == "Ed") {
    good = ed25519_verify(key, signature, data);
  } else {
    return fail("the update signature uses an unknown algorithm");
  }
  if (!good) return fail("the update package does not match its signature");

  // Rebuilds the signed message: the 64 raw signature bytes, then the comment without its
  // 17-character prefix or its line end.
  std::string signed_comment(signature);
  signed_comment += lines[2].substr(kTrusted.size());
  if (!ed25519_verify(key, *global, signed_comment))
    return fail("the update signature's trusted comment does not match its global signature");
  return ok();
}

}  // namespace qv::update
