// Text rule and link test.
#include "messages/text.h"

#include "messages/typedstream.h"
#include "util/unicode.h"

namespace qv::messages {

std::optional<std::string> message_text(std::optional<std::string> text,
                                        const std::optional<std::string>& body) {
  if (text) return text;
  if (body) return typedstream::extract_text(*body);
  return std::nullopt;
}

bool text_has_link(std::string_view text) {
  std::string lower = util::to_lower(text);
  for (std::string_view marker : {"http://", "https://", "www."}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv::messages
