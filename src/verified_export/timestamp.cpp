// The time-stamp request built byte by byte, the HTTP exchange over libcurl, and the reply
// check over OpenSSL's TS_* functions.
#include "verified_export/timestamp.h"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ts.h>

#include <fmt/format.h>

namespace qv::verified_export {
namespace {

constexpr const char* kDefaultTsaUrl = "https://freetsa.org/tsr";
constexpr const char* kDefaultTsaName = "FreeTSA";
// The largest reply body kept: `collect` refuses the piece that would pass it, so a body of
// exactly 1,048,576 bytes is still accepted.
constexpr std::size_t kMaxReply = 1 << 20;

// `too_long` tells a transfer that `collect` stopped from one that the network broke, as
// curl_easy_perform fails in both cases.
struct Body {
  std::string bytes;
  bool too_long = false;
};

// libcurl may deliver one body in many calls, so each piece is appended. Returning fewer bytes
// than were offered makes libcurl abort with a write error.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  if (body->bytes.size() + n > kMaxReply) {
    body->too_long = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, n);
  return n;
}

// The reason phrase of the status line, taken from the response head.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  // Each response head has its own status line, so the reason of an interim response gives way to
  // that of the final one.
  if (line.rfind("HTTP/", 0) == 0) {
    auto* reason = static_cast<std::string*>(user);
    // "HTTP/1.1 404 Not Found" has its first space at 8 and its second at 12, so the reason is
    // "Not Found". Without a second space the reason stays empty.
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    reason->clear();
    if (second != std::string_view::npos) {
      std::string_view r = line.substr(second + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
      reason->assign(r);
    }
  }
  // Any other count would make libcurl abort the transfer, so lines that are ignored are reported
  // as consumed too.
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

// An empty variable counts as unset. The name is read only along with a URL, so the default name
// is never paired with a replaced service; a URL without a name serves as its own name.
TsaConfig tsa_config_from_environment() {
  TsaConfig config{kDefaultTsaUrl, kDefaultTsaName};
  if (const char* url = std::getenv("QUILLVAULT_TSA_URL"); url && *url) {
    config.url = url;
    const char* name = std::getenv("QUILLVAULT_TSA_NAME");
    config.name = name && *name ? name : config.url;
  }
  return config;
}

std::string timestamp_request_der(const Digest& digest) {
  static constexpr unsigned char kHead[] = {
      0x30, 0x39,                                // TimeStampReq
      0x02, 0x01, 0x01,                          // version 1
      0x30, 0x31,                                // MessageImprint
      0x30, 0x0D,                                // AlgorithmIdentifier
      0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,  // SHA-256
      0x05, 0x00,                                // NULL parameters
      0x04, 0x20};                               // hashedMessage, 32 bytes
  // The lengths in the head are fixed and hold only for a 32-byte digest and these fields. The
  // imprint's 0x31 is 49 = 15 (algorithm) + 34 (digest with its tag and length); the outer 0x39 is
  // 57 = 3 + 51 + 3. The whole is 24 + 32 + 3 = 59 bytes.
  std::string out(reinterpret_cast<const char*>(kHead), sizeof kHead);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  out.append("\x01\x01\xFF", 3);  // certReq TRUE
  return out;
}

Result<std::string> fetch_timestamp_token(const TsaConfig& config, std::string_view request) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("Unable to create the HTTP client.");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/timestamp-query"));
  headers.reset(curl_slist_append(headers.release(), "Accept: application/timestamp-reply"));
  // A header name with no value removes the header, so libcurl never holds the body back to wait
  // for a "100 Continue".
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  Body body;
  std::string reason;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, config.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The empty string also overrides proxies set in the environment, which libcurl would otherwise
  // use.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would be a hazard in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config.timeout.count()));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so `request` must stay valid until the transfer
  // ends. The size has to be given: the DER holds a zero byte (05 00), where a string length would
  // stop.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reason);
  CURLcode code = curl_easy_perform(c);
  // Tested before `code`, because the abort by `collect` also sets an error there and would be
  // reported as an unreachable service.
  if (body.too_long) return fail("Timestamp service returned an unexpected (non-DER) response.");
  if (code != CURLE_OK) {
    return fail(fmt::format("Couldn't reach the timestamp service: {}", curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts an HTTP error as a completed transfer, so the status needs its own test. With
  // redirects off, a 302 ends here too.
  if (status < 200 || status > 299) {
    return fail(fmt::format("Timestamp service returned {} {}", status, reason));
  }
  // 0x30 is the DER tag of a SEQUENCE, which opens a TimeStampResp. An HTML page sent with status
  // 200 starts with "<" (0x3C) and is refused; the full parse is left to `accept_timestamp_reply`.
  if (body.bytes.size() < 8 || static_cast<unsigned char>(body.bytes[0]) != 0x30) {
    return fail("Timestamp service returned an unexpected (non-DER) response.");
  }
  return std::move(body.bytes);
}

bool accept_timestamp_reply(std::string_view reply, std::string_view request) {
  auto* p = reinterpret_cast<const unsigned char*>(reply.data());
  std::unique_ptr<TS_RESP, decltype(&TS_RESP_free)> resp(
      d2i_TS_RESP(nullptr, &p, static_cast<long>(reply.size())), TS_RESP_free);
  // d2i_TS_RESP moves `p` past what it parsed, so bytes left over after the response make the
  // reply unacceptable.
  bool whole = p == reinterpret_cast<const unsigned char*>(reply.data()) + reply.size();
  // A reply that refuses the request parses well but carries no token, so there is no TSTInfo to
  // get.
  if (!resp || !whole || !TS_RESP_get_tst_info(resp.get())) {
    ERR_clear_error();
    return false;
  }
  auto* q = reinterpret_cast<const unsigned char*>(request.data());
  std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> req(
      d2i_TS_REQ(nullptr, &q, static_cast<long>(request.size())), TS_REQ_free);
  if (!req) {
    ERR_clear_error();
    return false;
  }
  // Version and imprint (algorithm and digest) taken from our own request; no signature check.
  std::unique_ptr<TS_VERIFY_CTX, decltype(&TS_VERIFY_CTX_free)> ctx(
      TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr), TS_VERIFY_CTX_free);
  if (!ctx) return false;
  // Replaces the checks chosen by the conversion with these two. TS_RESP_verify_response tests the
  // reply's status in addition to them.
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_IMPRINT);
  bool accepted = TS_RESP_verify_response(ctx.get(), resp.get()) == 1;
  ERR_clear_error();  // a refusal leaves its reasons on this thread's queue
  return accepted;
}

}  // namespace qv::verified_export
