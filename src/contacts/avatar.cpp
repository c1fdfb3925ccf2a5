// Contact pictures: the first thumbnail blob of a person, typed by its signature.
#include "contacts/avatar.h"

#include "util/encoding.h"

namespace qv::contacts {
namespace {

// The thumbnail column of the person's first ABThumbnailImage row; kNoRows when there is none.
Result<sqlite::Bounded<std::string>> read_thumbnail(sqlite::Database& images, int64_t id) {
  QV_TRY_ASSIGN(auto query,
                images.prepare("SELECT data FROM ABThumbnailImage WHERE record_id = ?1"));
  QV_TRY(query.bind_i64(1, id));
  QV_TRY(query.step_to_row());
  sqlite::RowReader r(query);
  auto data = r.blob_bounded(0, kMaxAvatarBytes);
  return std::move(r).finish(std::move(data));
}

}  // namespace

std::string to_data_url(std::string_view bytes) {
  const bool png = bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("\x89PNG", 4);
  return std::string("data:") + (png ? "image/png" : "image/jpeg") + ";base64," +
         util::base64_encode(bytes);
}

std::optional<std::string> read_avatar(sqlite::Database& images, int64_t id) {
  auto data = read_thumbnail(images, id);
  if (!data || !data->value) return std::nullopt;
  return to_data_url(*data->value);
}

}  // namespace qv::contacts
