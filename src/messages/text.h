// The text rule of a message (its `text` column, else its attributed body) and the link test of
// the message search.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/sqlite.h"

namespace qv::messages {

// The most bytes of a message's `text` and of its attributed body that are read. A text past its
// cap, or a body past its cap behind a NULL text, gives the message no text (the message is still
// listed and found by its other columns); every reader of message texts (the chat preview, the
// message list, the search and its index) applies the same caps, so they agree. 16 MiB is a
// hundred times the longest text a person sends; a body holds its text and the attribute runs
// over it, so it gets twice the text's room.
inline constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;

// A stored `text` wins, even when empty; else the attributed body's text; else none.
std::optional<std::string> message_text(std::optional<std::string> text,
                                        const std::optional<std::string>& body);

// The text of a message row by the text rule.
struct RowText {
  std::optional<std::string_view> text;  // lasts until the statement steps, or as `from_body`
  bool stored = false;  // the row holds a text or a body, of any size
};

// The text rule on the current row of `s`: column `text_column` (text or NULL), else the text of
// the attributed body in `body_column` (blob or NULL), read only when the text is NULL and kept
// in `from_body`. A stored text is seen in place, not copied. The caps above apply. Fails with
// the column read's text for a value of another type or a text that is not UTF-8. A reader
// that keeps less (a chat list near its bound) may give lower caps; a value past them reads as
// past its cap.
Result<RowText> row_text(sqlite::Statement& s, int text_column, int body_column,
                         std::optional<std::string>& from_body,
                         std::size_t max_text_bytes = kMaxTextBytes,
                         std::size_t max_body_bytes = kMaxBodyBytes);

// True when the fully lower-cased text contains "http://", "https://" or "www." anywhere.
bool text_has_link(std::string_view text);

}  // namespace qv::messages
