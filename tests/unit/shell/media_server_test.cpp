// The loopback media server over real sockets: the secret, the scope, methods and byte ranges.
#include "shell/media_server.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/slow_clients.h"
#include "support/test_support.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using platform::AssetScope;

using Reply = test::RawReply;
using test::send_raw;

// Starts a real media server on a loopback port over a temporary tree and sends it raw HTTP,
// checking status, headers and body. The fixture grants one folder, then cuts the server's base
// URL into port and secret, from which the tests build request targets by hand. The scope object
// is shared with the running server, so a grant made in mid-test shows in the next answer. The
// last tests use the scope directly, without a server, for its path matching, its count of grants
// and its use from several threads.
std::string encode_path(const fs::path& p) {
  std::string out;
  // The leading slash is dropped because url_path puts its own between secret and path. Bytes are
  // read as unsigned char since std::isalnum is undefined for negative values, which UTF-8 bytes
  // above 127 could otherwise be.
  for (unsigned char c : p.string().substr(1)) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "granted" / "sub");
    fs::create_directories(dir / "outside");
    test::write_file(dir / "granted" / "clip.mp4", "0123456789abcdefghij");
    test::write_file(dir / "granted" / "sub" / "voice message.m4a", "audio");
    test::write_file(dir / "outside" / "secret.txt", "do not serve");
    // The link's own path lies inside the granted folder and its target outside, so only following
    // the link shows that it leaves the scope.
    fs::create_symlink(dir / "outside" / "secret.txt", dir / "granted" / "escape.mp4");
    scope.allow_directory(dir / "granted", true);
    auto started = MediaServer::start(scope);
    ASSERT_TRUE(started) << started.error();
    server = std::move(started).value();
    std::string base = server->base_url();
    // rfind takes the colon before the port, not the one after "http", and stoi stops at the slash
    // behind the digits.
    port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    secret = base.substr(base.find('/', 8) + 1);
    secret.pop_back();
  }

  // `extra` holds whole header lines, each with its own CRLF, because the format adds just the
  // blank line that ends the head.
  Reply request(const std::string& method, const std::string& target,
                const std::string& extra = "") {
    return send_raw(port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", method,
                                      target, port, extra));
  }
  std::string url_path(const fs::path& file) { return "/" + secret + "/" + encode_path(file); }

  // Members are destroyed in reverse order: the server goes before the scope it was started with,
  // and the folder goes last.
  test::TempDir dir;
  platform::AssetScope scope;
  std::unique_ptr<MediaServer> server;
  uint16_t port = 0;
  std::string secret;
};

// Pins the URL shape that SetUp relies on when it cuts the text by position.
TEST_F(MediaServerTest, BaseUrlIsLoopbackWithALongSecret) {
  EXPECT_TRUE(server->base_url().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(secret.size(), 32u);
}

TEST_F(MediaServerTest, ServesGrantedFilesWithTheirTypes) {
  Reply r = request("GET", url_path(dir / "granted" / "clip.mp4"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789abcdefghij");
  EXPECT_NE(r.head.find("Content-Type: video/mp4"), std::string::npos);
  EXPECT_NE(r.head.find("Accept-Ranges: bytes"), std::string::npos);
  Reply a = request("GET", url_path(dir / "granted" / "sub" / "voice message.m4a"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "audio");
  EXPECT_NE(a.head.find("Content-Type: audio/mp4"), std::string::npos);
  // HEAD must declare the 20 bytes GET would send, yet carry no body.
  Reply h = request("HEAD", url_path(dir / "granted" / "clip.mp4"));
  EXPECT_EQ(h.status, 200);
  EXPECT_NE(h.head.find("Content-Length: 20"), std::string::npos);
  EXPECT_EQ(h.body, "");
}

TEST_F(MediaServerTest, RefusesWhatIsNotGrantedOrLacksTheSecret) {
  // The statuses tell the reasons apart: a bad secret or a file missing inside the scope gives
  // 404, while a path outside gives 403 whether or not the file exists, so the answer does not
  // tell which. Other methods get 405 even on a granted file.
  struct Case {
    std::string method;
    std::string target;
    std::string extra;
    int status;
  };
  std::string clip = encode_path(dir / "granted" / "clip.mp4");
  const Case cases[] = {
      {"GET", "/" + clip, "", 404},                               // no secret
      {"GET", "/" + std::string(32, '0') + "/" + clip, "", 404},  // wrong secret
      {"GET", "/" + secret.substr(0, 31) + "/" + clip, "", 404},  // a prefix of it
      {"GET", url_path(dir / "outside" / "secret.txt"), "", 403},
      {"GET", url_path(dir / "granted" / "escape.mp4"), "", 403},  // a link out of the scope
      {"GET", "/" + secret + "/" + encode_path(dir / "granted") + "/../outside/secret.txt", "", 403},
      {"GET", url_path(dir / "granted" / "none.mp4"), "", 404},
      {"GET", url_path(dir / "outside" / "none.mp4"), "", 403},
      {"GET", url_path(dir / "granted"), "", 403},  // the granted folder itself is no file in it
      {"POST", url_path(dir / "granted" / "clip.mp4"), "Content-Length: 0\r\n", 405},
      {"PUT", url_path(dir / "granted" / "clip.mp4"), "Content-Length: 0\r\n", 405},
      {"DELETE", url_path(dir / "granted" / "clip.mp4"), "", 405},
  };
  for (const auto& c : cases) {
    Reply r = request(c.method, c.target, c.extra);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body.find("do not serve"), std::string::npos);
  }
  // Secret and file are both right here and the Host header alone is foreign, as when some other
  // host name resolves to 127.0.0.1.
  Reply rebound = send_raw(port, "GET " + url_path(dir / "granted" / "clip.mp4") +
                                     " HTTP/1.1\r\nHost: media.example\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
}

TEST_F(MediaServerTest, RangesAnswer206WithTheRightBytes) {
  // The file has 20 bytes, so its last index is 19. An end beyond that is cut back (18-100 gives
  // 18-19), a suffix longer than the file gives all of it as 206, and a start at 20 leaves nothing
  // to send, hence 416. A reversed range, a list of ranges or another unit is ignored and the
  // whole file comes as 200.
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/20"},
      {"bytes=10-", 206, "abcdefghij", "bytes 10-19/20"},
      {"bytes=-5", 206, "fghij", "bytes 15-19/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=-50", 206, "0123456789abcdefghij", "bytes 0-19/20"},
      {"bytes=20-", 416, "", "bytes */20"},
      {"bytes=5-2", 200, "0123456789abcdefghij", ""},
      {"bytes=0-1,4-5", 200, "0123456789abcdefghij", ""},
      {"items=0-3", 200, "0123456789abcdefghij", ""},
  };
  for (const auto& c : cases) {
    Reply r = request("GET", url_path(dir / "granted" / "clip.mp4"), "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    if (!c.content_range.empty()) {
      EXPECT_NE(r.head.find("Content-Range: " + c.content_range), std::string::npos) << r.head;
    }
  }
}

TEST_F(MediaServerTest, TheScopeOnlyGrowsAtRunTime) {
  std::string target = url_path(dir / "outside" / "secret.txt");
  EXPECT_EQ(request("GET", target).status, 403);
  // The server is not restarted, so the second answer shows that it asks the live scope and not a
  // copy made at start.
  scope.allow_directory(dir / "outside", false);
  EXPECT_EQ(request("GET", target).status, 200);
}

// Another local process holding connections with heads it never finishes does not keep a
// player's range request waiting until their deadline; the server ends them itself.
TEST_F(MediaServerTest, AnswersRangesWhileSlowClientsHoldConnections) {
  using namespace std::chrono_literals;
  // The start has the right secret but stops within the request target, so none of these heads is
  // complete.
  test::SlowClients slow(port, 200, "GET /" + secret + "/");
  EXPECT_TRUE(slow.wait_connected(10s));
  auto sent = std::chrono::steady_clock::now();
  Reply r = request("GET", url_path(dir / "granted" / "clip.mp4"), "Range: bytes=0-3\r\n");
  auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "0123");
  EXPECT_LT(waited, 5s) << "answered after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                        << " ms";
  // Checked after the reply: had the slow connections been gone by then, a quick answer would
  // prove nothing.
  EXPECT_GT(slow.open(), 0) << "the slow clients still hold connections";
  EXPECT_TRUE(slow.wait_all_ended(60s));
}

TEST(AssetScope, RecursiveAndDirectGrants) {
  test::TempDir dir;
  fs::create_directories(dir / "a" / "deep");
  fs::create_directories(dir / "ab");
  for (auto f : {"a/x", "a/deep/y", "ab/z"}) test::write_file(dir / f, "1");
  platform::AssetScope scope;
  scope.allow_directory(dir / "a", false);
  fs::path root = fs::canonical(dir.path());
  EXPECT_TRUE(scope.resolve((root / "a" / "x").string()));
  EXPECT_FALSE(scope.resolve((root / "a" / "deep" / "y").string()));
  EXPECT_FALSE(scope.resolve((root / "ab" / "z").string())) << "a sibling sharing a prefix";
  // The same folder with a trailing slash, now recursive: it must count as the same folder and
  // widen the direct grant.
  scope.allow_directory(dir / "a/", true);
  EXPECT_TRUE(scope.resolve((root / "a" / "deep" / "y").string()));
  EXPECT_FALSE(scope.resolve("a/x")) << "relative paths are refused";
}

// Listing commands grant on every call: what is already allowed must not pile up.
TEST(AssetScope, RepeatedAndCoveredGrantsAddNothing) {
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "loc" / "dev" / "sub");
  test::write_file(root / "loc" / "dev" / "sub" / "f", "1");
  AssetScope scope;
  // Two thousand calls for two distinct grants. The scratch folder is never created, so a grant
  // does not need its folder to exist.
  for (int i = 0; i < 1000; ++i) {
    scope.allow_directory(root / "loc" / "dev", false);
    scope.allow_directory(root / "scratch", true);
  }
  EXPECT_EQ(scope.grant_count(), 2u);
  scope.allow_directory(root / "scratch" / "work", true);
  scope.allow_directory(root / "scratch" / "work", false);
  // This path normalizes to scratch/work, which the recursive grant of scratch covers already.
  scope.allow_directory(root / "scratch/./work/../work/", true);
  EXPECT_EQ(scope.grant_count(), 2u) << "inside a recursive grant";
  EXPECT_FALSE(scope.resolve((root / "loc" / "dev" / "sub" / "f").string()));
  // A recursive grant of an ancestor takes over the grants below it.
  scope.allow_directory(root / "loc", true);
  // loc replaces loc/dev, so loc and scratch remain: still two.
  EXPECT_EQ(scope.grant_count(), 2u);
  EXPECT_TRUE(scope.resolve((root / "loc" / "dev" / "sub" / "f").string()));
  EXPECT_FALSE(scope.allows(root / "loc")) << "a folder grants its files, not itself";
  // locx starts with the letters of loc, but matching goes by whole path components.
  EXPECT_FALSE(scope.allows(root / "locx" / "f"));
}

TEST(AssetScope, GrantsAndLookupsFromManyThreads) {
  AssetScope scope;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&scope, t] {
      for (int i = 0; i < 500; ++i) {
        // Even threads grant recursively and odd ones directly, over the same ten folders. However
        // they interleave, each folder must end with one grant, the recursive one.
        scope.allow_directory(fs::path("/granted") / std::to_string(i % 10), t % 2 == 0);
        (void)scope.allows(fs::path("/granted") / std::to_string(i % 10) / "x");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(scope.grant_count(), 10u);
  // The file is one level down, so this fails if a direct grant displaced the recursive one.
  EXPECT_TRUE(scope.allows("/granted/3/deep/x"));
}

}  // namespace
}  // namespace qv::shell
