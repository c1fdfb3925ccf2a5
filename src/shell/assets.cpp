// Serving the embedded web interface: the file fall-backs, media types and Brotli decoding.
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qv::shell {

// Answers a request path with a file from a table of Brotli-compressed assets that the caller
// passes in. serve_asset() normalises the path, tries a fixed series of names through find(),
// unpacks the entry it hits and labels it by its file ending. Endings are compared
// case-sensitively, and an unlisted one gives the generic binary type. No state is kept between
// calls, so each request unpacks its file anew.
std::string_view media_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::span<const unsigned char> stored, std::size_t size) {
  std::string out(size, '\0');
  std::size_t out_size = size;
  // One extra byte of room would let a longer stream through unnoticed; exact size is the check.
  auto r = BrotliDecoderDecompress(stored.size(), stored.data(), &out_size,
                                   reinterpret_cast<uint8_t*>(out.data()));
  // out_size goes in as the room available and comes back as the bytes written, so a stream
  // shorter than recorded succeeds in the decoder and is caught by the second test.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != size)
    return fail("a stored asset does not decompress");
  return out;
}

namespace {
// Exact, linear search; the result points into the caller's table and is null when nothing
// matches.
const StoredAsset* find(std::span<const StoredAsset> table, std::string_view path) {
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const StoredAsset& a) { return a.path == path; });
  return it == table.end() ? nullptr : &*it;
}
}  // namespace

Result<ServedAsset> serve_asset(std::span<const StoredAsset> table, std::string_view request_path) {
  std::string path(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  // `path` keeps its trailing slashes for the first two lookups and only `dir` loses them:
  // "/docs/" ends up at "/docs/index.html". For "//" `dir` shrinks to "/", which is then dropped
  // to avoid a doubled slash.
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const StoredAsset* hit = find(table, path);
  if (!hit) hit = find(table, path + ".html");
  if (!hit) hit = find(table, (dir == "/" ? "" : dir) + "/index.html");
  // An unknown path gets the root page as a success, so a caller can notice the miss only from the
  // returned path.
  if (!hit) hit = find(table, "/index.html");
  if (!hit) return fail("no index.html among the embedded assets");
  QV_TRY_ASSIGN(auto bytes, brotli_decompress({hit->data, hit->size}, hit->served_size));
  // Path and media type come from the entry found, not the request: "/about" answered by
  // "/about.html" is text/html.
  return ServedAsset{std::string(hit->path), std::move(bytes),
                     std::string(media_type_for(hit->path))};
}

}  // namespace qv::shell
