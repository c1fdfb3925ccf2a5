// Absolute URLs on libcurl's URL API.
#include "link_preview/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "util/unicode.h"

namespace qv::link_preview {
namespace {

constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> get_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  CURLUcode rc = curl_url_get(handle, part, &text, flags);
  // libcurl may hand back a value with a failure too: it is ours to free either way.
  std::unique_ptr<char, CurlFree> owned(text);
  if (rc != CURLUE_OK || !text) return std::nullopt;
  return std::string(text);
}

// Host names compare without regard to ASCII case; their normal form is lower-case, and a name
// with other letters takes its IDNA (ASCII) form, the one that is looked up and screened.
Status<> normalise_host(CURLU* handle) {
  auto host = get_part(handle, CURLUPART_HOST);
  if (!host || host->starts_with('[')) return ok();
  std::string normal = *host;
  bool ascii = true;
  for (char& c : normal) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  if (!ascii) {
    auto idna = util::idna_to_ascii(*host);
    if (!idna) return fail(curl_url_strerror(CURLUE_BAD_HOSTNAME));
    normal = std::move(*idna);
  }
  if (normal != *host && curl_url_set(handle, CURLUPART_HOST, normal.c_str(), 0) != CURLUE_OK)
    return fail(curl_url_strerror(CURLUE_BAD_HOSTNAME));
  return ok();
}

}  // namespace

void Url::Free::operator()(Curl_URL* handle) const { curl_url_cleanup(handle); }

Result<Url> Url::parse(std::string_view text) {
  Url url(curl_url());
  if (!url.handle_) return fail("Out of memory");
  return set(std::move(url), text);
}

Result<Url> Url::set(Url url, std::string_view text) {
  // Links pasted into messages and attribute values often carry blanks around them.
  std::string owned = util::trim(text);
  if (CURLUcode rc = curl_url_set(url.handle_.get(), CURLUPART_URL, owned.c_str(), kParseFlags);
      rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  QV_TRY(normalise_host(url.handle_.get()));
  return url;
}

Url::Url(const Url& other) : handle_(curl_url_dup(other.handle_.get())) {}

Url& Url::operator=(const Url& other) {
  if (this != &other) handle_.reset(curl_url_dup(other.handle_.get()));
  return *this;
}

Url::~Url() = default;

Result<Url> Url::join(std::string_view reference) const { return set(*this, reference); }

std::string Url::scheme() const { return get_part(handle_.get(), CURLUPART_SCHEME).value_or(""); }

std::optional<std::string> Url::host() const {
  auto host = get_part(handle_.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  return host;
}

uint16_t Url::port() const {
  auto text = get_part(handle_.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  uint16_t port = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), port);
  return port;
}

std::string Url::serialize() const {
  // libcurl keeps an explicit ":80" or ":443"; the normal form leaves the scheme's default out.
  return get_part(handle_.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT)
      .value_or("");
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace qv::link_preview
