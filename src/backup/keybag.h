// The backup keybag: its TLV records, the passcode key derived from the backup password, and
// RFC 3394 unwrapping of the class keys it holds. Pure computations over bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvl/crypto_hot.h"
#include "util/result.h"

namespace qv::backup::keybag {

// Above these the keybag is refused before any derivation: a hostile backup could otherwise
// hold a worker for hours.
inline constexpr std::uint32_t kMaxIterations = 10'000'000;     // ITER
inline constexpr std::uint32_t kMaxDpIterations = 100'000'000;  // DPIC

struct KeybagHeader {
  std::string salt;             // SALT, empty when absent
  std::uint32_t iterations = 0;  // ITER, 0 when absent
  std::optional<std::string> dp_salt;
  std::optional<std::uint32_t> dp_iterations;
};

struct ClassKeyBlock {
  std::uint32_t protection_class = 0;
  std::uint32_t wrap_flags = 0;
  std::string wrapped_key;
};

struct Keybag {
  KeybagHeader header;
  std::vector<ClassKeyBlock> blocks;  // in keybag order
};

using ClassKeys = std::map<std::uint32_t, qvl::Key256>;

// The header values and class blocks of a "BackupKeyBag" value. Fails with "keybag: truncated
// TLV" or "keybag: malformed 4-byte integer"; never reads outside `data`.
Result<Keybag> parse(std::string_view data);

// RFC 3394 key unwrap (index-based form) with AES-256. Fails with "key unwrap: bad wrapped-key
// length" for a length under 24 or not a multiple of 8, and "Wrong backup password." when the
// integrity check value does not come out.
Result<std::string> aes_unwrap(const qvl::Key256& kek, std::string_view wrapped);

// The class keys of `keybag` unlocked with `password`: the passcode key (one or two PBKDF2
// stages), then every passcode-wrapped class key unwrapped with it. CPU-bound for as long as
// the keybag's iteration counts say; run it off the main thread.
Result<ClassKeys> unlock_class_keys(const Keybag& keybag, std::string_view password);

}  // namespace qv::backup::keybag
