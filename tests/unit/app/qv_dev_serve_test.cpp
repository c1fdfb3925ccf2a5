// qv-dev serve: it refuses to start without a sandbox folder, and its bridge answers only
// requests that carry its token, name it in Host and, with an Origin, come from its own.
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/slow_clients.h"
#include "support/test_support.h"
#include "util/json.h"
#include "util/process.h"

namespace qv::test {
namespace {

TEST(QvDevServe, RefusesToStartWithoutASandbox) {
  TempDir dir;
  // In turn: no flag, a flag without a value, a folder that doesn't exist, an argument too many,
  // and the value joined with "=". The last is refused although its folder exists.
  const std::vector<std::string> cases[] = {
      {"serve"},
      {"serve", "--sandbox"},
      {"serve", "--sandbox", (dir / "missing").string()},
      {"serve", "--sandbox", dir.path().string(), "extra"},
      {"serve", "--sandbox=" + dir.path().string()},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{QV_QV_DEV};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, 2) << args.back();
    // Standard output stays empty on refusal, so a caller waiting for the start line can't mistake
    // an error text for it.
    EXPECT_EQ(r.out, "") << args.back();
  }
}

// The first line a child writes, or what it wrote before it ended or went quiet for 30 s.
std::string first_line(int fd) {
  std::string out;
  char c = 0;
  while (out.find('\n') == std::string::npos) {
    // The 30 s apply to each byte, not to the line as a whole. Reading one byte at a time leaves
    // whatever follows the newline in the pipe, and the newline itself is part of the result.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0 || ::read(fd, &c, 1) != 1) break;
    out.push_back(c);
  }
  return out;
}

TEST(QvDevServe, AnswersOnlyItsTokenItsHostAndItsOrigin) {
  TempDir sandbox;
  auto serve = process::Running::start(
      process::Command(QV_QV_DEV, {"serve", "--sandbox", sandbox.path().string()}));
  ASSERT_TRUE(serve) << serve.error().text;
  // The server announces itself with one line of JSON. Waiting for that line also means that no
  // request is sent before the address and token are known.
  auto started = json::parse_strict(first_line(serve->stdout_pipe().get()));
  ASSERT_TRUE(started) << started.error();
  const std::string url = (*started)["url"], token = (*started)["token"];
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("/")) << url;
  const std::string host = url.substr(7, url.size() - 8);
  const auto port = static_cast<uint16_t>(std::stoi(host.substr(host.find(':') + 1)));

  const std::string invoke = R"({"cmd":"app_info","args":{}})";
  struct Case {
    const char* what;
    std::string headers;
    int status;
    std::string body;  // for a refusal, its text
  };
  // Header blocks end in a line break, so cases can append an Origin line and the request builder
  // just adds the closing blank line.
  const std::string with_token = "Host: " + host + "\r\nX-QV-Token: " + token + "\r\n";
  // The wrong tokens are one of the right length and one cut by a single character, so neither a
  // length check nor a prefix match would pass. Host must equal the announced address: "localhost"
  // with the right port is still refused. An Origin must match in scheme as well as host.
  const std::vector<Case> cases = {
      {"token, Host and no Origin", with_token, 200, ""},
      {"its own origin", with_token + "Origin: http://" + host + "\r\n", 200, ""},
      {"no token", "Host: " + host + "\r\n", 403, "token required"},
      {"another token",
       "Host: " + host + "\r\nX-QV-Token: " + std::string(token.size(), '0') + "\r\n", 403,
       "token required"},
      {"the token cut short",
       "Host: " + host + "\r\nX-QV-Token: " + token.substr(0, token.size() - 1) + "\r\n", 403,
       "token required"},
      {"no Host", "X-QV-Token: " + token + "\r\n", 403, "wrong host"},
      {"a rebound name",
       "Host: rebound.example:" + std::to_string(port) + "\r\nX-QV-Token: " + token + "\r\n", 403,
       "wrong host"},
      {"localhost", "Host: localhost:" + std::to_string(port) + "\r\nX-QV-Token: " + token + "\r\n",
       403, "wrong host"},
      {"another origin", with_token + "Origin: http://evil.example\r\n", 403, "wrong origin"},
      {"its host over https", with_token + "Origin: https://" + host + "\r\n", 403, "wrong origin"},
      {"the null origin", with_token + "Origin: null\r\n", 403, "wrong origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The page and the bridge are both asked in every case, since the same checks guard the static
    // file and the command call.
    RawReply page = send_raw(port, "GET /index.html HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(page.status, c.status) << page.head;
    RawReply bridge = send_raw(port, "POST /__qv/invoke HTTP/1.1\r\n" + c.headers +
                                         "Content-Type: application/json\r\nContent-Length: " +
                                         std::to_string(invoke.size()) + "\r\n\r\n" + invoke);
    EXPECT_EQ(bridge.status, c.status) << bridge.head;
    if (c.status == 200) {
      // The root element shows that the real page came back, not just a status of 200.
      EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos) << page.body;
      EXPECT_EQ(
          json::parse_strict(bridge.body).value(),
          (json::Json{{"ok", true}, {"value", {{"name", "Quillvault"}, {"version", "1.1.0"}}}}));
    } else {
      // Both refusals carry the bare reason as their body, which also tells which of the checks
      // turned the request away.
      EXPECT_EQ(page.body, c.body);
      EXPECT_EQ(bridge.body, c.body);
    }
  }
  EXPECT_FALSE(serve->ended()) << "the refusals leave the server running";
}

// Another local process, without the token, holding connections with heads it never finishes
// does not keep the page's requests waiting until their deadline; the bridge ends them itself.
TEST(QvDevServe, AnswersThePageWhileSlowClientsHoldConnections) {
  using namespace std::chrono_literals;
  TempDir sandbox;
  auto serve = process::Running::start(
      process::Command(QV_QV_DEV, {"serve", "--sandbox", sandbox.path().string()}));
  ASSERT_TRUE(serve) << serve.error().text;
  auto started = json::parse_strict(first_line(serve->stdout_pipe().get()));
  ASSERT_TRUE(started) << started.error();
  const std::string url = (*started)["url"], token = (*started)["token"];
  const std::string host = url.substr(7, url.size() - 8);
  const auto port = static_cast<uint16_t>(std::stoi(host.substr(host.find(':') + 1)));

  // The head ends after the Host line without the blank line that would complete it, so the server
  // is left waiting for more on all 200 connections.
  SlowClients slow(port, 200, "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n");
  // The clients must be in place before the clock starts, or the request could slip in ahead of
  // them and prove nothing.
  EXPECT_TRUE(slow.wait_connected(10s));
  const std::string invoke = R"({"cmd":"app_info","args":{}})";
  auto sent = std::chrono::steady_clock::now();
  RawReply bridge =
      send_raw(port, "POST /__qv/invoke HTTP/1.1\r\nHost: " + host + "\r\nX-QV-Token: " + token +
                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(invoke.size()) + "\r\n\r\n" + invoke);
  auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(bridge.status, 200) << bridge.head;
  // Far below the 60 s allowed for the slow clients to be ended, so an answer that had to wait its
  // turn behind them would stand out.
  EXPECT_LT(waited, 5s) << "answered after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                        << " ms";
  // Checked before the wait below: the reply counts only if connections were still held when it
  // came.
  EXPECT_GT(slow.open(), 0) << "the slow clients still hold connections";
  // The clients never close by finishing their request, so the server has to drop them, and it
  // must keep running afterwards.
  EXPECT_TRUE(slow.wait_all_ended(60s));
  EXPECT_FALSE(serve->ended());
}

}  // namespace
}  // namespace qv::test
