// libFuzzer target: minisign. The input is a signature file, a NUL, then the signed data; it is
// checked against the key whose secret make_seeds.py signs with (and read as a key itself). A
// signature that verifies does not verify other data.
#include "fuzz_support.h"
#include "update/minisign.h"

#include <string>

namespace {

// Base64 of the public-key file of the Ed25519 key whose secret is the bytes 0, 1, ..., 31.
constexpr const char* kSeedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTE3MTdBNUE1NTQ2NTY1MQpSV1JSVmtaVlducHhV"
    "UU9oQjcvenpoQytIWERkR09kTHdKbG41Tll3bTZVTlh4M2NobVFTVlRHNAo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = qv::update::parse_public_key(kSeedKey);
  qv::fuzz::check(key.ok(), "the seed key reads");
  auto parts = qv::fuzz::split(qv::fuzz::as_text(data, size), 2);
  if (auto other = qv::update::parse_public_key(parts[0]))
    (void)qv::update::key_id_text(other->key_id);
  if (!qv::update::verify(*key, parts[0], parts[1])) return 0;
  std::string changed = std::string(parts[1]) + "x";
  qv::fuzz::check(!qv::update::verify(*key, parts[0], changed), "a signature fits one text only");
  return 0;
}
