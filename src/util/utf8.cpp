// Maximal-subpart decoding after Table 3-7 of the Unicode Standard (well-formed byte sequences).
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace qv::util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The sequence at the start of `s`: its length and whether it is well-formed. An ill-formed one
// has the length of its maximal subpart (at least one byte), which one U+FFFD replaces.
struct Sequence {
  std::size_t length;
  bool valid;
  bool truncated = false;  // ill-formed only because the bytes end
};

Sequence next_sequence(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length;
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return {i, false, true};
    std::uint8_t b = byte(i);
    bool in_range = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) return {i, false};
  }
  return {length, true};
}

std::size_t valid_prefix_length(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time: most text is ASCII, and searches check a million texts.
    if (std::uint64_t word; i + 8 <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Sequence seq = next_sequence(bytes.substr(i));
    if (!seq.valid) break;
    i += seq.length;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return valid_prefix_length(bytes) == bytes.size(); }

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  std::size_t valid = valid_prefix_length(bytes);
  if (valid == bytes.size()) return std::nullopt;
  Sequence seq = next_sequence(bytes.substr(valid));
  return Utf8Error{valid, seq.truncated ? 0 : seq.length};
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::size_t valid = valid_prefix_length(bytes);
  std::string text(bytes.substr(0, valid));
  if (valid == bytes.size()) return text;
  text.reserve(bytes.size() + 8);
  for (std::size_t i = valid; i < bytes.size();) {
    Sequence seq = next_sequence(bytes.substr(i));
    if (seq.valid) {
      text.append(bytes.substr(i, seq.length));
    } else {
      text.append(kReplacement);
    }
    i += seq.length;
  }
  return text;
}

std::string display_path(const std::filesystem::path& path) { return from_utf8_lossy(path.native()); }

}  // namespace qv::util
