// The text rule of a message (its `text` column, else its attributed body) and the link test of
// the message search.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::messages {

// A stored `text` wins, even when empty; else the attributed body's text; else none.
std::optional<std::string> message_text(std::optional<std::string> text,
                                        const std::optional<std::string>& body);

// True when the fully lower-cased text contains "http://", "https://" or "www." anywhere.
bool text_has_link(std::string_view text);

}  // namespace qv::messages
