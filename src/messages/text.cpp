// Text rule and link test.
#include "messages/text.h"

#include <algorithm>

#include "messages/typedstream.h"
#include "util/unicode.h"

namespace qv::messages {

std::optional<std::string> message_text(std::optional<std::string> text,
                                        const std::optional<std::string>& body) {
  if (text) return text;
  if (body) return typedstream::extract_text(*body);
  return std::nullopt;
}

// A body past its cap is left out, never met by SQLite's own limit, which would fail the query.
static_assert(kMaxBodyBytes < sqlite::kMaxBackupValueBytes && kMaxTextBytes < sqlite::kMaxBackupValueBytes);

Result<RowText> row_text(sqlite::Statement& s, int text_column, int body_column,
                         std::optional<std::string>& from_body, std::size_t max_text_bytes,
                         std::size_t max_body_bytes) {
  sqlite::RowReader r(s);
  auto stored = r.text_view_bounded(text_column, std::min(max_text_bytes, kMaxTextBytes));
  if (stored.value || stored.too_large) return std::move(r).finish(RowText{stored.value, true});
  // After a failed text read the body is not read, and finish gives that failure.
  auto body = r.blob_bounded(body_column, std::min(max_body_bytes, kMaxBodyBytes));
  if (!body.value) return std::move(r).finish(RowText{std::nullopt, body.too_large});
  from_body = typedstream::extract_text(*body.value);
  if (!from_body) return RowText{std::nullopt, true};
  return RowText{std::string_view(*from_body), true};
}

bool text_has_link(std::string_view text) {
  std::string lower = util::to_lower(text);
  for (std::string_view marker : {"http://", "https://", "www."}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv::messages
