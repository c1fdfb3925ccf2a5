// fetch_link_preview: one guarded fetch of a page named in a message. Every hop is screened and
// pinned to a screened address, redirects are followed here (at most four), one deadline
// covers the lookups and all hops, proxies are never used and the body read stops at the cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "link_preview/meta_tags.h"
#include "link_preview/screen.h"
#include "util/result.h"

struct curl_sockaddr;

namespace qv::link_preview {

inline constexpr std::size_t kBodyLimit = 2'097'152;
inline constexpr std::chrono::milliseconds kTotalTimeout{6000};
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15";

struct FetchOptions {
  AddressScreen screen = system_screen();
  std::chrono::milliseconds timeout = kTotalTimeout;
};

// The preview of `url`, or the failure text of the first test it fails.
Result<LinkPreview> fetch_preview(const std::string& url, const FetchOptions& options = {});

// Whether the socket curl is about to open goes to `pinned`: the same family, address and port.
bool is_pinned(const curl_sockaddr& address, const SocketAddress& pinned);

// "HTTP 404 Not Found": a status with its standard reason phrase.
std::string status_text(long status);

// Command fetch_link_preview(url).
Result<LinkPreview> fetch_link_preview(std::string url);

}  // namespace qv::link_preview
