// RFC 3161 time-stamps of a verified export's manifest: the 59-byte request, the exchange with
// the authority over HTTP(S), and the check that makes a reply count as a time-stamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"
#include "verified_export/hashing.h"

namespace qv::verified_export {

// Where time-stamps come from: a public RFC 3161 service by default; QUILLVAULT_TSA_URL (with
// QUILLVAULT_TSA_NAME for the certificate's wording) replaces it for tests and for users who run
// their own authority.
struct TsaConfig {
  std::string url;
  std::string name;
  std::chrono::milliseconds timeout{20'000};
};
TsaConfig tsa_config_from_environment();

// TimeStampReq in DER: version 1, a SHA-256 message imprint of `digest`, certReq true; no policy,
// nonce or extensions. Always 59 bytes.
std::string timestamp_request_der(const Digest& digest);

// POSTs `request` to `config.url` ("application/timestamp-query", accepting
// "application/timestamp-reply"), with proxies and redirects off, http(s) only, the whole
// exchange bounded by `config.timeout` and the body by 1 MiB. The reply body, or:
// "Couldn't reach the timestamp service: {}" (no connection, time-out, TLS), "Timestamp service
// returned {status} {reason}" (not 2xx), "Timestamp service returned an unexpected (non-DER)
// response." (shorter than 8 bytes or not starting with 0x30), or libcurl's own text.
Result<std::string> fetch_timestamp_token(const TsaConfig& config, std::string_view request);

// Whether `reply` is a TimeStampResp whose status is granted (or granted with modifications),
// that holds a token, and whose token's imprint is the SHA-256 `digest` that `request` asked
// for. The signature is not checked here: the reader checks it against the authority's chain.
bool accept_timestamp_reply(std::string_view reply, std::string_view request);

}  // namespace qv::verified_export
