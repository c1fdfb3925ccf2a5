// The time-stamp request against openssl's own, and the exchange with a local authority that
// grants, rejects, fails, stalls or is absent.
#include <gtest/gtest.h>

#include <string>

#include "local_tsa.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "verified_export/timestamp.h"

namespace qv::verified_export {
namespace {

using std::string;
using testing::LocalTsa;
using testing::openssl;

// Each call starts a fresh Sha256, so no state carries over between the digests the tests put into
// their requests.
Digest digest_of(const string& bytes) {
  Sha256 h;
  h.update(bytes);
  return h.digest();
}

TEST(TimestampRequest, EqualsOpensslQueryByteForByte) {
  test::TempDir dir;
  string data = "{\n  \"format\": \"quillvault-verified-export/1\"\n}";
  test::write_file(dir / "manifest.json", data);
  // -cert makes the query ask for the authority's certificate, and -no_nonce leaves out the random
  // number that would make openssl's query differ on each run and rule out a comparison of bytes.
  openssl({"ts", "-query", "-data", (dir / "manifest.json").string(), "-sha256", "-cert", "-no_nonce",
           "-out", (dir / "q.tsq").string()});
  string request = timestamp_request_der(digest_of(data));
  // The length follows from DER: 2 bytes of outer header, 3 of version, 51 of message imprint (a
  // header of 2, 15 for the algorithm, 34 for the digest) and 3 for the certificate flag make 59.
  EXPECT_EQ(request.size(), 59u);
  EXPECT_EQ(request, test::read_file(dir / "q.tsq"));
}

TEST(Timestamp, GrantedReplyIsAcceptedAndVerifiesWithOpenssl) {
  LocalTsa tsa;
  test::TempDir dir;
  string data = "manifest bytes";
  string request = timestamp_request_der(digest_of(data));
  auto reply = fetch_timestamp_token({tsa.url(), "Test TSA"}, request);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(accept_timestamp_reply(*reply, request));

  test::write_file(dir / "manifest.json", data);
  // The reply is saved exactly as fetched, because openssl ts -verify -in expects the whole
  // response and not the bare token inside it.
  test::write_file(dir / "manifest.json.tsr", *reply);
  auto verify = openssl({"ts", "-verify", "-in", (dir / "manifest.json.tsr").string(), "-data",
                         (dir / "manifest.json").string(), "-CAfile", tsa.ca_file().string()});
  EXPECT_NE(verify.out.find("Verification: OK"), string::npos) << verify.out << verify.err;

  // A granted reply for another digest is not a time-stamp of this manifest.
  string other = timestamp_request_der(digest_of("other bytes"));
  EXPECT_FALSE(accept_timestamp_reply(tsa.reply_for(other), request));
}

TEST(Timestamp, RejectionStatusIsNotATimestamp) {
  LocalTsa tsa("sha512");
  string request = timestamp_request_der(digest_of("x"));
  // Fetching succeeds even though the authority refuses: this step looks at the HTTP exchange and
  // the outer form of the body, and the status inside is left to accept_timestamp_reply.
  auto reply = fetch_timestamp_token({tsa.url(), "Test TSA"}, request);
  ASSERT_TRUE(reply) << reply.error();  // a DER TimeStampResp, refusing
  EXPECT_FALSE(accept_timestamp_reply(*reply, request));
  EXPECT_FALSE(accept_timestamp_reply("\x30\x03\x02\x01\x00garbage", request));
}

TEST(Timestamp, FailingAuthoritiesGiveTheirTexts) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    test::HttpReply reply;
    const char* error_prefix;
  };
  const string der_like = "\x30\x82\x01\x00" + string(10, 'a');
  Case cases[] = {
      {"server error", test::HttpReply::with(500, {}, "oops"), "Timestamp service returned 500 Test"},
      {"seven bytes", test::HttpReply::with(200, {}, "\x30" "123456"),
       "Timestamp service returned an unexpected (non-DER) response."},
      {"not DER", test::HttpReply::with(200, {}, "<html>no</html>"),
       "Timestamp service returned an unexpected (non-DER) response."},
      {"stalls", test::HttpReply{{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n\x30\x82"}, {5s, der_like}}},
       "Couldn't reach the timestamp service: "},
  };
  for (auto& c : cases) {
    test::HttpServer server([&](const test::HttpRequest&) { return c.reply; }, "127.0.0.1", 1,
                            std::chrono::seconds(10));
    // The 300ms limit is far below the 5s pause of the stalling case, so that case ends by timing
    // out. The digest is left at its default because these servers answer without looking at it.
    auto r = fetch_timestamp_token({server.url("/tsr"), "T", 300ms}, timestamp_request_der({}));
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 tries only the start of the string, so this is a test for a prefix.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
    if (string(c.name) == "server error") {
      auto got = server.received();
      // One received request shows that a 500 is not tried again.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].method, "POST");
      EXPECT_EQ(got[0].body.size(), 59u);
      EXPECT_NE(got[0].head.find("Content-Type: application/timestamp-query\r\n"), string::npos);
      EXPECT_NE(got[0].head.find("Accept: application/timestamp-reply\r\n"), string::npos);
    }
  }

  string absent;
  {
    // The server lives only to supply a URL: it is destroyed at the closing brace, before the
    // fetch, so that nothing listens at that address any more.
    test::HttpServer gone([](const test::HttpRequest&) { return test::HttpReply::html(""); });
    absent = gone.url("/tsr");
  }
  auto r = fetch_timestamp_token({absent, "T", 2000ms}, timestamp_request_der({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Couldn't reach the timestamp service: ", 0), 0u) << r.error();
}

TEST(Timestamp, ConfigurationComesFromTheEnvironment) {
  ::unsetenv("QUILLVAULT_TSA_URL");
  // Only the scheme of the built-in default is fixed here, so the default address can change
  // without touching the test.
  EXPECT_EQ(tsa_config_from_environment().url.rfind("https://", 0), 0u);
  ::setenv("QUILLVAULT_TSA_URL", "http://127.0.0.1:9/tsr", 1);
  EXPECT_EQ(tsa_config_from_environment().url, "http://127.0.0.1:9/tsr");
  ::unsetenv("QUILLVAULT_TSA_URL");
}

}  // namespace
}  // namespace qv::verified_export
