// The loopback media server: files of the asset scope under a per-run secret path, with ranges.
#include "shell/media_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/files.h"

namespace qv::shell {

namespace fs = std::filesystem;

// The extension is lower-cased and compared whole, dot included, so "CLIP.MP4" gives "video/mp4",
// while a name without an extension matches no entry and gets the fallback.
std::string_view file_media_type(const fs::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".mp4", "video/mp4"},     {".m4v", "video/x-m4v"},   {".mov", "video/quicktime"},
      {".webm", "video/webm"},   {".m4a", "audio/mp4"},     {".mp3", "audio/mpeg"},
      {".aac", "audio/aac"},     {".wav", "audio/wav"},     {".caf", "audio/x-caf"},
      {".amr", "audio/amr"},     {".ogg", "audio/ogg"},     {".opus", "audio/opus"},
      {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},   {".png", "image/png"},
      {".gif", "image/gif"},     {".heic", "image/heic"},   {".webp", "image/webp"},
      {".pdf", "application/pdf"}, {".txt", "text/plain"},
  }};
  std::string ext = path.extension().string();
  // std::tolower is undefined for negative values other than EOF, so a non-ASCII byte must pass
  // through unsigned char first.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

Result<std::unique_ptr<MediaServer>> MediaServer::start(const platform::AssetScope& scope) {
  // The object exists before its server because the handler captures its raw address, which stays
  // the same when the unique_ptr is moved out to the caller.
  std::unique_ptr<MediaServer> m(
      new MediaServer(scope, util::random_name_part() + util::random_name_part()));
  auto server = http::Server::start([raw = m.get()](const http::Request& r) { return raw->handle(r); });
  if (!server) return fail("the media server cannot listen: " + server.error());
  m->server_ = std::move(server).value();
  // The port is part of the value because handle() compares it with the whole Host header.
  m->host_ = fmt::format("127.0.0.1:{}", m->server_->port());
  m->base_url_ = fmt::format("http://{}/{}/", m->host_, m->secret_);
  return m;
}

MediaServer::MediaServer(const platform::AssetScope& scope, std::string secret)
    : scope_(scope), secret_(std::move(secret)) {}

// Requests are answered on separate threads, so calls can overlap. The method, host and secret are
// checked before the scope is asked, so a request without the secret learns nothing about which
// files exist.
http::Response MediaServer::handle(const http::Request& req) const {
  using http::Response;
  if (req.method != "GET" && req.method != "HEAD") {
    Response r = Response::text(405, "only GET and HEAD");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  // A page elsewhere that rebinds a name to 127.0.0.1 still sends its own host name.
  if (req.header("host") != host_) return Response::text(403, "forbidden");
  auto path = req.path();
  std::string prefix = "/" + secret_ + "/";
  // The length test comes first and also refuses the bare prefix, which names no file.
  if (!path || path->size() <= prefix.size() ||
      !http::same_secret(std::string_view(*path).substr(0, prefix.size()), prefix))
    return Response::text(404, "not found");
  // Starting one character early keeps the prefix's last slash as the root: "/{secret}/home/a.mp4"
  // resolves as "/home/a.mp4".
  auto file = scope_.resolve(std::string_view(*path).substr(prefix.size() - 1));
  if (!file) {
    const auto& refusal = file.error();
    return Response::text(platform::AssetScope::http_status(refusal.code), refusal.text);
  }

  // With an error code a file that vanished after resolving becomes a 404 instead of an exception.
  std::error_code ec;
  uint64_t size = fs::file_size(*file, ec);
  if (ec) return Response::text(404, "not found");
  Response r;
  r.headers.emplace_back("Content-Type", std::string(file_media_type(*file)));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Cache-Control", "no-store");
  auto range = http::parse_range(req.header("range"), size);
  if (range && range->unsatisfiable) {
    r.status = 416;
    r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return r;
  }
  if (range) {
    r.status = 206;
    r.headers.emplace_back("Content-Range",
                           fmt::format("bytes {}-{}/{}", range->first, range->last, size));
    // Both ends are inclusive, hence the 1: bytes 500-999 give offset 500 and length 500.
    r.file = http::FileBody{*file, range->first, range->last - range->first + 1};
  } else {
    r.file = http::FileBody{*file, 0, size};
  }
  return r;
}

}  // namespace qv::shell
