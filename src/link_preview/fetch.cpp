// The guarded fetch of a link preview on libcurl: one easy handle per hop, redirects decided
// here, the connection pinned (CURLOPT_RESOLVE) and checked when its socket opens.
#include "link_preview/fetch.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "util/utf8.h"

namespace qv::link_preview {
namespace {

// The chain holds the first URL and every redirect target followed.
constexpr std::size_t kMaxRequests = 5;

// What the header and body callbacks gather of one response. An empty optional means the header
// did not come or, for the length, could not be read as a number.
struct Response {
  long status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> location;
  std::optional<uint64_t> content_length;
  std::string body;
};

bool is_http(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// A redirect status without a Location header is not followed; refusal then reports it by its
// status, such as "HTTP 302 Found".
bool is_redirect(const Response& response) {
  const long s = response.status;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && response.location;
}

// The failure a final response earns, in the order status, type, declared length.
std::optional<std::string> refusal(const Response& response) {
  if (response.status < 200 || response.status > 299) return status_text(response.status);
  // A missing content type is refused like a wrong one. The search accepts parameters and longer
  // names, so "text/html; charset=utf-8" and "application/xhtml+xml" both pass.
  if (response.content_type.value_or("").find("html") == std::string::npos) {
    return "Not an HTML page";
  }
  // A page of undeclared length passes here and is cut by on_body instead. A declared length equal
  // to kBodyLimit is still accepted.
  if (response.content_length && *response.content_length > kBodyLimit) return "Page too large";
  return std::nullopt;
}

// A header value as text; one holding a byte other than tab or visible ASCII counts as empty.
std::string header_text(std::string_view value) {
  bool visible = std::all_of(value.begin(), value.end(),
                             [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
  return visible ? std::string(value) : std::string();
}

// Line ends are trimmed at the back too, so the blank line that closes the headers becomes empty,
// which on_header relies on to see their end.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Only `name` is folded, so `lower` must be given in lower case. The size test comes first because
// std::equal would otherwise read past a shorter `lower`.
bool name_is(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() &&
         std::equal(name.begin(), name.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// The whole text must be one decimal number that fits: "1024" gives 1024, while "1024 bytes", an
// empty text and an overflowing number give none and count as undeclared.
std::optional<uint64_t> parse_length(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// What one hop's callbacks share with the code that runs it.
struct Hop {
  SocketAddress pinned;
  Response response;
  // Set at the blank line after a response of status 200 or above; header lines after that are
  // ignored.
  bool headers_done = false;
  bool stopped = false;  // the transfer was ended here on purpose
  // Lets perform_hop tell a refusal by open_socket from an ordinary connection failure.
  bool unpinned_socket = false;
};

// "HTTP/1.1 200 OK" starts the headers of a response (interim 1xx responses have their own).
void on_status_line(Hop& hop, std::string_view line) {
  // Starting afresh keeps fields of an interim response, such as a Location sent with a 103, out
  // of the final one.
  hop.response = Response{};
  auto space = line.find(' ');
  if (space == std::string_view::npos) return;
  // The code is found by the first space because the version's length varies: "HTTP/2 404" and
  // "HTTP/1.1 404 Not Found" both give 404. A line without a code leaves status 0, which refusal
  // turns down.
  std::string_view code = line.substr(space + 1, 3);
  std::from_chars(code.data(), code.data() + code.size(), hop.response.status);
}

void on_field(Hop& hop, std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_ows(line.substr(colon + 1));
  Response& r = hop.response;
  // The first readable occurrence of each field wins. An unreadable content-length leaves its
  // field empty, so a later one can still fill it.
  if (name_is(name, "content-type") && !r.content_type) r.content_type = header_text(value);
  if (name_is(name, "location") && !r.location) r.location = std::string(value);
  if (name_is(name, "content-length") && !r.content_length) r.content_length = parse_length(value);
}

// At the end of the final headers the hop stops unless the body is the page to be read.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t length = size * count;
  // libcurl also delivers trailers of a chunked body here; they must not alter a response that has
  // already been judged.
  if (hop.headers_done) return length;
  std::string_view line = trim_ows(std::string_view(data, length));
  if (line.starts_with("HTTP/")) {
    on_status_line(hop, line);
  } else if (!line.empty()) {
    on_field(hop, line);
  } else if (hop.response.status >= 200) {
    hop.headers_done = true;
    if (is_redirect(hop.response) || refusal(hop.response)) {
      hop.stopped = true;
      // Returning less than `length` makes libcurl abort with an error code. `stopped` must be set
      // first, or perform_hop would report a failure instead of handing back the response.
      return 0;
    }
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const size_t length = size * count;
  std::string& body = hop.response.body;
  // The body never grows past kBodyLimit, so the subtraction cannot wrap. With 100 bytes of room
  // and 300 arriving, the first 100 are kept.
  body.append(data, std::min(length, kBodyLimit - body.size()));
  if (body.size() < kBodyLimit) return length;
  // Reaching the cap ends the transfer but is no failure: the page is parsed from what was kept.
  hop.stopped = true;
  return 0;
}

// The last check before any byte leaves: the socket goes only to the screened address.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& hop = *static_cast<Hop*>(user);
  // libcurl passes the address it is about to connect to, so this comparison holds even if the
  // CURLOPT_RESOLVE entry was not the one used.
  if (purpose != CURLSOCKTYPE_IPCXN || !is_pinned(*address, hop.pinned)) {
    hop.unpinned_socket = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Frees the handle on every return path of perform_hop.
struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Builds libcurl's "host:port:address" form. An IPv6 address holds colons itself, hence the
// brackets around it. Host and port must match those of the URL, or libcurl would ignore the entry
// and look the name up.
std::string resolve_entry(const Url& url, const SocketAddress& pinned) {
  std::string address = pinned.ip.text();
  if (pinned.ip.v6) address = "[" + address + "]";
  return bare_host(url.host().value_or("")) + ":" + std::to_string(pinned.port) + ":" + address;
}

void configure(CURL* easy, const Url& url, Hop& hop, curl_slist* resolve, long timeout_ms,
               char* error_buffer) {
  const std::string target = url.serialize();
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());  // copied by libcurl
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are left to follow_chain, which screens each target's host before anything connects
  // to it.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Through a proxy the socket would lead to the proxy, which would look up the host itself, so
  // the pin would say nothing about the real destination.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  // libcurl does not copy this list; the caller must keep it until the transfer ends.
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
  // Bounds the whole hop, connecting and body included, by what is left of the shared deadline.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate match the URL's host. Pinning does not disturb this,
  // because the URL keeps the name and only the address is fixed.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  // The buffer and `hop` are used by address, so both must live until curl_easy_perform returns.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
}

// Negative once the deadline has passed, and 0 when less than a millisecond is left, since the
// cast drops the fraction.
long remaining_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<long>(left.count());
}

// One request to `url` over a connection to `pinned` only; the final response's headers, and
// its body (up to the cap) when it is the page to be read.
Result<Response> perform_hop(const Url& url, const SocketAddress& pinned, Deadline deadline) {
  const long timeout_ms = remaining_ms(deadline);
  // Zero must not reach libcurl, where a timeout of 0 means no limit at all.
  if (timeout_ms <= 0) return fail("Operation timed out before the link answered");
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail("Unable to start an HTTP transfer");
  std::unique_ptr<curl_slist, ListFree> resolve;
  // A host that is already an IP address needs no lookup and gets no entry; open_socket still
  // compares it with the pin.
  if (!parse_ip(url.host().value_or(""))) {
    resolve.reset(curl_slist_append(nullptr, resolve_entry(url, pinned).c_str()));
  }
  Hop hop;
  hop.pinned = pinned;
  char error_buffer[CURL_ERROR_SIZE] = {};
  configure(easy.get(), url, hop, resolve.get(), timeout_ms, error_buffer);
  CURLcode rc = curl_easy_perform(easy.get());
  // A stop by on_header or on_body comes back as a libcurl error, so `stopped` has to be tested
  // before any failure is reported.
  if (rc == CURLE_OK || hop.stopped) return std::move(hop.response);
  // Tested before the general case because libcurl would describe the refused socket only as a
  // failed connection.
  if (hop.unpinned_socket) return fail("Refusing a connection to an address that was not screened");
  // libcurl does not fill the buffer for every error; its general text for the code stands in
  // then.
  return fail(error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc)));
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme of "scheme:rest" in lower case; none when the text does not begin with one.
std::optional<std::string> scheme_prefix(const std::string& text) {
  auto colon = text.find(':');
  // A scheme has to start with a letter, so ":rest" and "1a:rest" give none, while
  // "MAILTO:someone" gives "mailto".
  if (colon == std::string::npos || colon == 0 || !is_ascii_letter(text[0])) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    const bool digit = c >= '0' && c <= '9';
    if (!is_ascii_letter(c) && !digit && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return scheme;
}

Result<Url> parse_link(const std::string& text) {
  auto url = Url::parse(text);
  if (url) return url;
  // libcurl refuses URLs without "//" such as mailto: and javascript:; they are links of
  // another scheme, not unreadable ones.
  auto scheme = scheme_prefix(text);
  // Text that begins with http or https but does not parse keeps the parser's own failure.
  if (scheme && !is_http(*scheme)) return fail("Not an http(s) URL");
  return url;
}

// The final response of the redirect chain that begins at `current`, and the URL it came from.
Result<std::pair<Response, Url>> follow_chain(Url current, SocketAddress pinned,
                                              const AddressScreen& screen, Deadline deadline) {
  std::vector<std::string> requested;
  while (true) {
    QV_TRY_ASSIGN(Response response, perform_hop(current, pinned, deadline));
    requested.push_back(current.serialize());
    // The fifth response is returned even when it is another redirect, so at most four are
    // followed. fetch_preview then refuses it by its status, for example "HTTP 302 Found".
    if (!is_redirect(response) || requested.size() >= kMaxRequests) {
      return std::pair{std::move(response), std::move(current)};
    }
    // Joined to the URL just requested, not the first one, so a relative Location resolves against
    // the hop that sent it.
    auto target = current.join(*response.location);
    if (!target) return fail("Unable to follow the redirect: " + target.error());
    if (!is_http(target->scheme())) return fail("Refusing a redirect to a URL that is not http(s)");
    // Each target is screened before the loop requests it, and the next hop is pinned to an
    // address from this result.
    QV_TRY_ASSIGN(auto addresses, screen_host(*target, screen, deadline));
    current = std::move(*target);
    // Needs a non-empty list: screen_host must not succeed without an address.
    pinned = addresses.front();
  }
}

std::optional<std::string> screened_image(const std::optional<std::string>& image,
                                          const AddressScreen& screen, Deadline deadline) {
  if (!image) return std::nullopt;
  auto url = Url::parse(*image);
  // Any failure here drops only the picture; the title can still make a preview. The image itself
  // is not fetched.
  if (!url || !is_http(url->scheme()) || !screen_host(*url, screen, deadline)) return std::nullopt;
  return image;
}

}  // namespace

// True only when family, port and address all agree, so an IPv4 pin never matches an IPv6 socket
// address.
bool is_pinned(const curl_sockaddr& address, const SocketAddress& pinned) {
  if (address.family == AF_INET && !pinned.ip.v6) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address.addr);
    // The port in a socket address is in network byte order, while `pinned.port` is in host order.
    // Only the first 4 of the pin's bytes count for IPv4.
    return ntohs(in.sin_port) == pinned.port &&
           std::memcmp(&in.sin_addr, pinned.ip.bytes.data(), 4) == 0;
  }
  if (address.family == AF_INET6 && pinned.ip.v6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.addr);
    return ntohs(in6.sin6_port) == pinned.port &&
           std::memcmp(&in6.sin6_addr, pinned.ip.bytes.data(), 16) == 0;
  }
  return false;
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return "HTTP " + std::to_string(status) + " " + reason;
  }
  // A code without an entry gives the bare number: 299 becomes "HTTP 299".
  return "HTTP " + std::to_string(status);
}

Result<LinkPreview> fetch_preview(const std::string& text, const FetchOptions& options) {
  // Initialised once, even when several threads arrive together. A failure is kept too, so later
  // calls fail without another try.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return fail("Unable to start libcurl");
  // One deadline covers screening, all hops and the image check, so a long redirect chain gets no
  // extra time.
  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  QV_TRY_ASSIGN(Url url, parse_link(text));
  if (!is_http(url.scheme())) return fail("Not an http(s) URL");
  if (!url.host()) return fail("URL has no host");
  QV_TRY_ASSIGN(auto addresses, screen_host(url, options.screen, deadline));
  // The first screened address becomes the pin for the first hop; follow_chain chooses the later
  // ones.
  QV_TRY_ASSIGN(auto chain, follow_chain(url, addresses.front(), options.screen, deadline));
  auto& [response, final_url] = chain;
  // on_header used the same test only to end the transfer early; here the refusal becomes the
  // caller's failure.
  if (auto refused = refusal(response)) return fail(*refused);
  // Invalid bytes do not fail the page, which also covers a character cut in two at kBodyLimit.
  // Parsing gets the URL after redirects, the one the page really came from.
  LinkPreview preview = parse_meta_tags(util::from_utf8_lossy(response.body), final_url);
  preview.image_url = screened_image(preview.image_url, options.screen, deadline);
  // Tested after the image was screened, so a page that offered only a refused image fails here. A
  // title or an image alone is enough.
  if (!preview.title && !preview.image_url) return fail("No usable preview metadata found");
  return preview;
}

Result<LinkPreview> fetch_link_preview(std::string url) { return fetch_preview(url); }

}  // namespace qv::link_preview
