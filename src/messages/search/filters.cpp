// Search filters: the `filters` record, the content kinds by MIME type and extension, the date
// bounds and the conversation filters.
#include "messages/search/filters.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "util/unicode.h"

namespace qv::messages {
namespace search {
namespace {

// Lower case and without the dot, the form in which is_kind compares them.
constexpr std::array<std::string_view, 10> kPhotoExtensions = {
    "jpg", "png", "gif", "tif", "bmp", "heic", "heif", "jpeg", "webp", "tiff"};
constexpr std::array<std::string_view, 9> kVideoExtensions = {"mov", "mp4", "m4v",  "avi", "3gp",
                                                              "3g2", "mkv", "hevc", "webm"};

// The inner join drops rows whose attachment is gone. A message with several attachments yields
// several rows, which the id set in content_set folds into one.
constexpr const char* kAttachmentSql =
    "SELECT maj.message_id, a.mime_type, a.filename FROM message_attachment_join maj "
    "JOIN attachment a ON a.ROWID = maj.attachment_id";

// Either sign is enough, and a MIME type of another kind does not rule the file out:
// "application/octet-stream" with "IMG_1.HEIC" still counts as a photo through "heic". The prefix
// test is case-sensitive; the extension test is not.
template <std::size_t N>
bool is_kind(const std::optional<std::string>& mime, const std::optional<std::string>& filename,
             std::string_view mime_prefix, const std::array<std::string_view, N>& extensions) {
  if (mime && mime->starts_with(mime_prefix)) return true;
  if (!filename) return false;
  // The last dot decides, so "clip.old.mov" gives "mov". A name ending in a dot gives an empty
  // extension, which matches nothing.
  auto dot = filename->rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = util::to_lower(std::string_view(*filename).substr(dot + 1));
  return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

// For Attachments any row counts, even one with neither type nor name. None and Links do not get
// here, as content_set returns before reading rows.
bool attachment_counts(Content content, const std::optional<std::string>& mime,
                       const std::optional<std::string>& filename) {
  if (content == Content::Photos) return is_kind(mime, filename, "image/", kPhotoExtensions);
  if (content == Content::Videos) return is_kind(mime, filename, "video/", kVideoExtensions);
  return true;
}

// One unreadable item fails the whole list. Order and duplicates are kept, which does not affect
// the membership test in wanted_conversation.
Result<std::vector<std::int64_t>> read_id_list(const json::Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<std::int64_t> ids;
  for (const auto& item : value) {
    QV_TRY_ASSIGN(std::int64_t id, json::read_i64(item));
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

Content content_of(const std::optional<std::string>& content) {
  if (!content) return Content::None;
  if (*content == "photos") return Content::Photos;
  if (*content == "videos") return Content::Videos;
  if (*content == "attachments") return Content::Attachments;
  if (*content == "links") return Content::Links;
  return Content::None;
}

// Tests whether the optionals are set, not their values, so a chat id or date of 0 counts.
// `include_deleted` is left out, so setting it alone is no filter.
bool has_any_filter(const SearchFilters& f) {
  return f.chat_id || f.chat_ids || f.from_ms || f.to_ms || (f.content && !f.content->empty());
}

Result<std::optional<IdSet>> content_set(sqlite::Database& db, Content content) {
  // No set differs from an empty one: none means there is no attachment test to apply, while an
  // empty set means no message carries the kind asked for.
  if (content == Content::None || content == Content::Links) return std::optional<IdSet>();
  QV_TRY_ASSIGN(auto stmt, db.prepare(kAttachmentSql));
  IdSet ids;
  QV_TRY(sqlite::for_each_row(stmt, [&](sqlite::RowReader& r) {
    std::int64_t id = r.i64(0);
    auto mime = r.text_or_null(1);
    auto filename = r.text_or_null(2);
    if (r.ok() && attachment_counts(content, mime, filename)) ids.insert(id);
  }));
  return std::optional<IdSet>(std::move(ids));
}

// Both bounds are inclusive: from 1000 to 2000 lets 1000 and 2000 through and stops 2001. With
// neither bound set, undated messages pass too.
bool within_dates(std::optional<std::int64_t> date_ms, const SearchFilters& f) {
  if (f.from_ms && (!date_ms || *date_ms < *f.from_ms)) return false;
  if (f.to_ms && (!date_ms || *date_ms > *f.to_ms)) return false;
  return true;
}

// Both filters must agree when both are set: `chat_id` 3 with `chat_ids` {3, 4} lets only 3
// through, and with {4} nothing. An empty `chat_ids` list lets no conversation through.
bool wanted_conversation(std::int64_t chat_id, const SearchFilters& f) {
  if (f.chat_id && chat_id != *f.chat_id) return false;
  return !f.chat_ids ||
         std::find(f.chat_ids->begin(), f.chat_ids->end(), chat_id) != f.chat_ids->end();
}

}  // namespace search

Result<SearchFilters> read_search_filters(const json::Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct SearchFilters"));
  SearchFilters f;
  QV_TRY_ASSIGN(f.chat_id, json::optional_field<std::int64_t>(value, "chat_id"));
  // Null is treated as absent here, but an empty list is stored, and the two differ: absent leaves
  // conversations unrestricted, empty excludes them all.
  if (const json::Json* ids = json::member(value, "chat_ids"); ids && !ids->is_null()) {
    QV_TRY_ASSIGN(f.chat_ids, search::read_id_list(*ids));
  }
  QV_TRY_ASSIGN(f.from_ms, json::optional_field<std::int64_t>(value, "from_ms"));
  QV_TRY_ASSIGN(f.to_ms, json::optional_field<std::int64_t>(value, "to_ms"));
  QV_TRY_ASSIGN(f.content, json::optional_field<std::string>(value, "content"));
  // A missing member keeps the struct's default; a present one goes to read_bool whatever its
  // type, with no separate test for null.
  if (const json::Json* deleted = json::member(value, "include_deleted")) {
    QV_TRY_ASSIGN(f.include_deleted, json::read_bool(*deleted));
  }
  return f;
}

}  // namespace qv::messages
