// Byte scan of a typedstream blob for the archived string's length prefix and bytes.
#include "messages/typedstream.h"

#include <algorithm>
#include <cstdint>

#include "util/utf8.h"

namespace qv::messages::typedstream {
namespace {

constexpr std::string_view kClassName = "NSString";
constexpr std::size_t kPlusWindow = 32;

std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

struct Span {
  std::size_t start;
  std::uint64_t length;
};

// The text's start and announced length from the prefix at `at`; none for an unknown form or a
// prefix cut off by the end of the blob.
std::optional<Span> length_prefix(std::string_view blob, std::size_t at) {
  auto form = static_cast<unsigned char>(blob[at]);
  if (form < 0x80) return Span{at + 1, form};
  std::size_t width = form == 0x81 ? 2 : form == 0x82 ? 4 : 0;
  if (width == 0 || at + 1 + width > blob.size()) return std::nullopt;
  return Span{at + 1 + width, little_endian(blob.substr(at + 1, width))};
}

}  // namespace

std::optional<std::string> extract_text(std::string_view blob) {
  std::size_t n = blob.size();
  std::size_t m = blob.rfind(kClassName);
  if (m == std::string_view::npos) return std::nullopt;
  std::size_t window_start = m + kClassName.size();
  std::size_t window_end = std::min(n, window_start + kPlusWindow);
  std::size_t p = blob.substr(window_start, window_end - window_start).find('+');
  if (p == std::string_view::npos) return std::nullopt;
  p += window_start;
  if (p + 1 >= n) return std::nullopt;
  auto span = length_prefix(blob, p + 1);
  if (!span || span->length > n - span->start) return std::nullopt;
  return util::from_utf8_lossy(blob.substr(span->start, span->length));
}

}  // namespace qv::messages::typedstream
