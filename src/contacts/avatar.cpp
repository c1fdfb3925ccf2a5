// Contact pictures: the first thumbnail blob of a person, typed by its signature.
#include "contacts/avatar.h"

#include "util/encoding.h"

namespace qv::contacts {

std::string to_data_url(std::string_view bytes) {
  const bool png = bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\x89PNG", 4);
  return std::string("data:") + (png ? "image/png" : "image/jpeg") + ";base64," +
         util::base64_encode(bytes);
}

std::optional<std::string> read_avatar(sqlite::Database& images, int64_t id) {
  auto query = images.prepare("SELECT data FROM ABThumbnailImage WHERE record_id = ?1");
  if (!query || !query->bind_i64(1, id) || !query->step_to_row()) return std::nullopt;
  auto data = query->column_blob_bounded(0, kMaxAvatarBytes);
  if (!data || !data->value) return std::nullopt;
  return to_data_url(*data->value);
}

}  // namespace qv::contacts
