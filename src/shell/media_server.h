// The loopback server that lets audio and video elements play files on disk (the web view's
// media stack cannot read the app's own URL schemes). Every URL carries a secret drawn per run;
// only GET and HEAD are served, only files inside the asset scope, with byte ranges.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/asset_scope.h"
#include "shell/loopback_http.h"
#include "util/result.h"

namespace qv::shell {

// The media type of a file on disk by its extension (any case); "application/octet-stream"
// when unknown.
std::string_view file_media_type(const std::filesystem::path& path);

class MediaServer {
 public:
  // Listens on 127.0.0.1 at a free port. The scope must outlive the server.
  static Result<std::unique_ptr<MediaServer>> start(const platform::AssetScope& scope);

  // "http://127.0.0.1:{port}/{secret}/": a file's URL is this followed by its absolute path
  // without the leading "/", each component percent-encoded.
  const std::string& base_url() const { return base_url_; }

  // Answers one request (the server's handler; public for tests of the rules).
  http::Response handle(const http::Request& req) const;

 private:
  MediaServer(const platform::AssetScope& scope, std::string secret);

  const platform::AssetScope& scope_;
  std::string secret_;
  std::string base_url_;
  std::string host_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace qv::shell
