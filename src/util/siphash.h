// SipHash-1-3 (one compression round, three finalisation rounds; Aumasson and Bernstein), the
// keyed 64-bit hash that names files after a text without storing the text itself.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::util {

// The SipHash-1-3 of `bytes` under the 128-bit key (k0, k1), little-endian as the reference
// implementation reads its input.
std::uint64_t siphash_1_3(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace qv::util
