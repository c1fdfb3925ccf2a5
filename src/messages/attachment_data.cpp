// The sniffing table, tested in order; a test whose length the file does not reach is skipped.
#include "messages/attachment_data.h"

#include <array>

#include "util/encoding.h"

namespace qv::messages {
namespace {

bool at(std::string_view bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

constexpr std::array<std::string_view, 7> kHeifBrands = {"mif1", "heic", "heix", "heim",
                                                         "heis", "hevc", "hevx"};

// ISO base media files: "ftyp" at 4 and the major brand at 8 (12 bytes needed).
std::string_view iso_media_type(std::string_view bytes) {
  if (bytes.size() < 12 || !at(bytes, 4, "ftyp")) return {};
  std::string_view brand = bytes.substr(8, 4);
  if (brand == "M4A ") return "audio/mp4";
  for (std::string_view heif : kHeifBrands) {
    if (brand == heif) return "image/heic";
  }
  return "video/mp4";
}

}  // namespace

std::string_view sniff_media_type(std::string_view bytes) {
  if (at(bytes, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (at(bytes, 0, "\x89PNG")) return "image/png";
  if (at(bytes, 0, "GIF8") && (at(bytes, 4, "7a") || at(bytes, 4, "9a"))) return "image/gif";
  if (auto iso = iso_media_type(bytes); !iso.empty()) return iso;
  if (at(bytes, 0, "caff")) return "audio/x-caf";
  if (at(bytes, 0, "#!AMR")) return "audio/amr";
  return "application/octet-stream";
}

std::string bytes_to_data_url(std::string_view bytes) {
  std::string url = "data:";
  url += sniff_media_type(bytes);
  url += ";base64,";
  url += util::base64_encode(bytes);
  return url;
}

}  // namespace qv::messages
