// Little-endian fixed-width numbers in byte strings: the zip headers and the export's spill
// records both write and read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::util::le {

inline void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & 0xffffffffu));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// The caller has checked that `b` holds the field's bytes from `at`.
inline std::uint16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
inline std::uint32_t get32(std::string_view b, std::size_t at) {
  return get16(b, at) | (std::uint32_t{get16(b, at + 2)} << 16);
}
inline std::uint64_t get64(std::string_view b, std::size_t at) {
  return get32(b, at) | (std::uint64_t{get32(b, at + 4)} << 32);
}

}  // namespace qv::util::le
