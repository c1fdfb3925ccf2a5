// The web interface's files as the executable stores them: each Brotli-compressed under its
// request path. Serving picks a file by the fall-backs below and decompresses it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qv::shell {

struct StoredAsset {
  std::string_view path;  // "/index.html", "/assets/main-….js"
  const unsigned char* data;
  std::size_t size;          // stored (compressed) bytes
  std::size_t served_size;   // bytes after decompression
};

struct ServedAsset {
  std::string path;  // the table entry that answered
  std::string bytes;
  std::string media_type;
};

// The table built into the executable from the web interface's build output.
std::span<const StoredAsset> embedded_assets();

// "text/html" for ".html" and so on; "application/octet-stream" for an unknown extension.
std::string_view media_type_for(std::string_view path);

// Answers a request path: "" and "/" stand for "/index.html"; a path not in the table is tried
// with ".html" appended, then followed by "/index.html", and last "/index.html" itself. Fails
// only when not even "/index.html" is present or a stored stream does not decompress.
Result<ServedAsset> serve_asset(std::span<const StoredAsset> table, std::string_view request_path);

// Decompresses one Brotli stream of known decompressed size.
Result<std::string> brotli_decompress(std::span<const unsigned char> stored, std::size_t size);

}  // namespace qv::shell
