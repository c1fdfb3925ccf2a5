// libFuzzer target: the time-stamp authority's reply, checked against the request for a fixed
// digest (bytes 0 to 31, as make_seeds.py asks). A reply accepted for it is refused for any
// other digest.
#include "fuzz_support.h"
#include "verified_export/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::verified_export;
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i);
  static const std::string request = timestamp_request_der(digest);
  std::string_view reply = qv::fuzz::as_text(data, size);
  if (!accept_timestamp_reply(reply, request)) return 0;
  Digest other = digest;
  other[0] ^= 1;
  qv::fuzz::check(!accept_timestamp_reply(reply, timestamp_request_der(other)),
                  "a reply fits the digest it was made for only");
  return 0;
}
