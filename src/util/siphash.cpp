// SipHash after the reference implementation: four 64-bit lanes, 8-byte little-endian words, the
// last word carrying the input length in its top byte.
#include "util/siphash.h"

#include <bit>

namespace qv::util {
namespace {

// Hashes a byte string by seeding four lanes from the key, mixing in one word at a time, then
// running three extra rounds and folding the lanes into one value.
struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

// Assembles the word by shifts, so host byte order and alignment don't matter. `n` must be at most
// 8, since a larger one would shift past 64 bits; 0 gives 0.
std::uint64_t little_endian_word(const unsigned char* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  return word;
}

}  // namespace

std::uint64_t siphash_1_3(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(little_endian_word(p + i, 8));
  // The tail is at most 7 bytes, so it never overlaps the length byte: 11 bytes give `whole` 8, 3
  // tail bytes and 11 on top.
  std::uint64_t last = little_endian_word(p + whole, bytes.size() - whole) |
                       (std::uint64_t{bytes.size() & 0xff} << 56);
  s.compress(last);
  // Must follow the last word, setting finalisation apart from compression.
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace qv::util
