// Attachment bytes as data URLs (RFC 2397), with the media type sniffed from the first bytes
// only; the stored MIME type and the file name are never consulted.
#pragma once

#include <string>
#include <string_view>

namespace qv::messages {

// "image/jpeg", "image/png", "image/gif", "audio/mp4", "image/heic", "video/mp4",
// "audio/x-caf", "audio/amr", else "application/octet-stream".
std::string_view sniff_media_type(std::string_view bytes);

// "data:{media type};base64,{all bytes}"; never fails.
std::string bytes_to_data_url(std::string_view bytes);

}  // namespace qv::messages
