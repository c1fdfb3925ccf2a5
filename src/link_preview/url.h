// Absolute URLs as libcurl parses and serializes them (CURLU), so that the URL screened is the
// URL fetched: parsing, resolving a reference against a base, and the parts the fetch needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

struct Curl_URL;

namespace qv::link_preview {

class Url {
 public:
  // An absolute URL of any scheme, blanks (Unicode White_Space) around it ignored; fails with
  // the parser's message. join() trims its reference the same way.
  static Result<Url> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept = default;
  Url& operator=(Url&&) noexcept = default;
  ~Url();

  // `reference` (absolute, scheme-relative, host-relative or path-relative) resolved against
  // this URL.
  Result<Url> join(std::string_view reference) const;

  std::string scheme() const;  // lower-case
  // The host, an international name in its ASCII (punycode) form, "[::1]" for an IPv6 literal;
  // none for a URL without one. serialize() writes the host the same way.
  std::optional<std::string> host() const;
  // The explicit port, else the scheme's default (0 when the scheme has none).
  uint16_t port() const;
  // The normal form: a port equal to the scheme's default is left out.
  std::string serialize() const;

 private:
  struct Free {
    void operator()(Curl_URL* handle) const;
  };
  explicit Url(Curl_URL* handle) : handle_(handle) {}
  // `text` parsed into `url`, relative to what it holds already.
  static Result<Url> set(Url url, std::string_view text);
  std::unique_ptr<Curl_URL, Free> handle_;
};

// The host text without the brackets of an IPv6 literal.
std::string bare_host(std::string_view host);

}  // namespace qv::link_preview
