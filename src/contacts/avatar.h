// Contact pictures: the thumbnail of a person from AddressBookImages.sqlitedb as a data URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/sqlite.h"

namespace qv::contacts {

// "data:image/png;base64,..." for bytes that begin with the PNG signature, else
// "data:image/jpeg;base64,...".
std::string to_data_url(std::string_view bytes);

// A thumbnail is a few dozen kilobytes; a blob past this is no picture the page should get as a
// data URL, and reads as no avatar, like any other unreadable picture.
inline constexpr std::size_t kMaxAvatarBytes = std::size_t{4} << 20;

// The data URL of person `id`'s thumbnail; none when there is no readable blob, or one larger
// than kMaxAvatarBytes.
std::optional<std::string> read_avatar(sqlite::Database& images, int64_t id);

}  // namespace qv::contacts
