// Hex and base64 codecs.
#include "util/encoding.h"

#include <algorithm>
#include <cstdint>

namespace qv::util {
namespace {

// Turns bytes held in strings into hex or base64 text and back. The encoders accept any input and
// cannot report failure, while the decoders return a Result and stop at the first bad character,
// so a caller gets the complete bytes or an error. Both decoders depend on the digit lookups
// answering -1 for a character outside the alphabet, a value no digit has.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 15]);
  }
  return text;
}

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("hex text has an odd length");
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hex_value(text[i]), low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return fail("invalid hex digit");
    // The first digit is the upper half of the byte: "4f" gives 4 << 4 | 15, which is 0x4F.
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

std::string base64_encode(std::string_view bytes) {
  std::string text;
  // Rounds up to whole groups of three, since a partial group still takes four characters: 4 bytes
  // give 6 / 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // A group of n bytes needs n + 1 characters and "=" fills the rest. The single byte 0x4D makes
    // the group 0x4D0000, whose first two sextets, 19 and 16, give "TQ==".
    for (std::size_t k = 0; k < 4; ++k)
      text.push_back(k <= n ? kBase64Alphabet[(group >> (18 - 6 * k)) & 63] : '=');
  }
  return text;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("base64 text has an invalid length");
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t padding = 0;
    // Only the end of the last group counts as padding. An "=" anywhere else goes to base64_value
    // and fails there as an invalid character.
    if (last) padding = text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int value = k < 4 - padding ? base64_value(text[i + k]) : 0;
      if (value < 0) return fail("invalid base64 character");
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // Keeps one spelling per byte sequence: "TQ==" leaves the low 16 bits zero, but "TR==" makes
    // the group 0x4D1000 and is refused.
    if ((padding == 1 && (group & 0xFF)) || (padding == 2 && (group & 0xFFFF)))
      return fail("invalid base64 padding");
    for (std::size_t k = 0; k < 3 - padding; ++k)
      bytes.push_back(static_cast<char>(group >> (16 - 8 * k)));
  }
  return bytes;
}

}  // namespace qv::util
