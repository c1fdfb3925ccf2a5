// The cut of a file name at a character boundary: ICU's grapheme-cluster breaks, read straight
// from the UTF-8 bytes, so the offsets it answers are byte offsets.
#include "util/file_name.h"

#include <cstdint>
#include <memory>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace qv::util {
namespace {

// The start of the code point that holds byte `at`, stepping back over continuation bytes.
std::size_t code_point_start(std::string_view text, std::size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The longest prefix of `text` (longer than `room`) that ends on a grapheme boundary within
// `room` bytes; 0 when the first cluster is longer, or when ICU cannot say.
std::size_t grapheme_cut(std::string_view text, std::size_t room) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
      &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
  if (U_FAILURE(status)) return 0;
  ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) return 0;
  // ICU moves an offset inside a code point back to its start before it looks for a boundary,
  // so it is given that start: the last code point boundary within the room.
  auto at = static_cast<int32_t>(code_point_start(text, room));
  if (ubrk_isBoundary(breaks.get(), at)) return static_cast<std::size_t>(at);
  int32_t cut = ubrk_preceding(breaks.get(), at);
  return cut == UBRK_DONE || cut < 0 ? 0 : static_cast<std::size_t>(cut);
}

// `text` cut to at most `room` bytes (text is longer than that).
std::string_view cut(std::string_view text, std::size_t room) {
  std::size_t at = grapheme_cut(text, room);
  if (at == 0) at = code_point_start(text, room);
  return text.substr(0, at);
}

}  // namespace

std::string fit_file_name(std::string_view base, std::string_view suffix) {
  if (base.size() + suffix.size() <= kFileNameMaxBytes) return std::string(base).append(suffix);
  if (suffix.size() >= kFileNameMaxBytes) {
    std::string whole = std::string(base).append(suffix);
    return std::string(cut(whole, kFileNameMaxBytes));
  }
  return std::string(cut(base, kFileNameMaxBytes - suffix.size())).append(suffix);
}

}  // namespace qv::util
