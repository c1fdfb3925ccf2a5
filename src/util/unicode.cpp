// Case mapping through icu::UnicodeString and trimming by the White_Space property.
#include "util/unicode.h"

#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uidna.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "util/utf8.h"

namespace qv::util {
namespace {

icu::UnicodeString to_icu(std::string_view text) {
  std::string valid = from_utf8_lossy(text);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

constexpr std::uint64_t kEveryByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = kEveryByte * 0x80;

// The upper-case letters of eight ASCII bytes lower-cased at once. Adding 0x80 - 'A' to every
// byte sets its high bit from 'A' on, adding 0x7F - 'Z' from past 'Z' on (no carry crosses a byte
// below 0x80); the bytes in the first set and not the second get 0x20.
std::uint64_t lower_ascii_word(std::uint64_t word) {
  std::uint64_t from_a = word + kEveryByte * (0x80 - 'A');
  std::uint64_t past_z = word + kEveryByte * (0x7F - 'Z');
  return word | (((from_a ^ past_z) & kHighBits) >> 2);
}

// Writes `text` lower-cased to `out` (text.size() bytes) when it is ASCII, whose letters are all
// the full mapping changes there; false at the first other byte, `out` then being unfinished.
bool lower_ascii(std::string_view text, char* out) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & kHighBits) return false;
    word = lower_ascii_word(word);
    std::memcpy(out + i, &word, 8);
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return true;
}

std::string icu_lower(std::string_view text) {
  return to_utf8(to_icu(text).toLower(icu::Locale::getRoot()));
}

}  // namespace

std::string to_lower(std::string_view text) {
  // ASCII maps to ASCII under the full mapping too; searches lower-case a million texts.
  std::string lower(text.size(), '\0');
  if (lower_ascii(text, lower.data())) return lower;
  return icu_lower(text);
}

namespace {

// Only U+212A (to "k") and U+0130 (to "i" and U+0307) lower-case into ASCII letters, and the "i"
// of the latter is always followed by a non-ASCII mark. So an ASCII needle without "k" that does
// not end in "i" occurs in the full lowering exactly when it occurs in the text with only its
// ASCII letters lowered (its other bytes are >= 0x80 and match no needle byte).
bool ascii_lowering_suffices(std::string_view lowered) {
  for (char c : lowered)
    if (static_cast<unsigned char>(c) >= 0x80 || c == 'k') return false;
  return !lowered.ends_with('i');
}

}  // namespace

bool lower_contains(std::string_view text, std::string_view lowered) {
  if (lowered.empty()) return true;
  char small[256];
  std::string large;
  char* lower = small;
  if (text.size() > sizeof small) {
    large.resize(text.size());
    lower = large.data();
  }
  if (lower_ascii(text, lower))
    return std::string_view(lower, text.size()).find(lowered) != std::string_view::npos;
  if (!ascii_lowering_suffices(lowered)) return icu_lower(text).find(lowered) != std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(lower, text.size()).find(lowered) != std::string_view::npos;
}

std::string to_upper(std::string_view text) {
  return to_utf8(to_icu(text).toUpper(icu::Locale::getRoot()));
}

std::string trim(std::string_view text) {
  std::string valid = from_utf8_lossy(text);
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  auto length = static_cast<int32_t>(valid.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!is_white_space(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, start, previous, c);
    if (!is_white_space(c)) break;
    end = previous;
  }
  return valid.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::optional<std::string> idna_to_ascii(std::string_view host) {
  if (!is_valid_utf8(host) || host.size() > 1024) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // One converter for the process: uidna_openUTS46's object is immutable and safe to share.
  static UIDNA* const idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (!idna) return std::nullopt;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  char out[1024];
  int32_t length = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out,
                                          sizeof out, &info, &status);
  if (U_FAILURE(status) || info.errors != 0 || length <= 0 ||
      length >= static_cast<int32_t>(sizeof out)) {
    return std::nullopt;
  }
  return std::string(out, static_cast<std::size_t>(length));
}

}  // namespace qv::util
