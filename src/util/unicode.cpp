// Case mapping through icu::UnicodeString and trimming by the White_Space property.
#include "util/unicode.h"

#include <algorithm>

#include <unicode/locid.h>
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

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string to_lower(std::string_view text) {
  // ASCII maps to ASCII under the full mapping too; searches lower-case a million texts.
  if (is_ascii(text)) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  return to_utf8(to_icu(text).toLower(icu::Locale::getRoot()));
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

}  // namespace qv::util
