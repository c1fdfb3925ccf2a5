// The loopback HTTP server under a hostile local client: idle connections beyond its bound and a
// process out of descriptors must not stop it answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/loopback_http.h"
#include "support/http_server.h"
#include "support/slow_clients.h"
#include "util/unique_fd.h"

namespace qv::shell::http {
namespace {

using util::UniqueFd;

// A connected client socket whose reads give up after `timeout_ms`; invalid when none could be
// made.
UniqueFd connect_to(uint16_t port, int timeout_ms = 10000) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Everything the peer sends until it closes; what came before a read timed out otherwise.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string get(uint16_t port) {
  UniqueFd fd = connect_to(port);
  if (!fd) return "";
  std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return "";
  return read_to_end(fd.get());
}

// Whether the server ends the connection (whatever it answers first) before the read times out.
bool closed_by_server(int fd) {
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  return n == 0;
}

TEST(LoopbackServer, IdleConnectionsAndLackOfDescriptorsNeverStopIt) {
  Limits limits;
  limits.max_connections = 4;
  limits.request_timeout = std::chrono::milliseconds(200);
  auto server = Server::start([](const Request&) { return Response::text(200, "hello"); }, 0, limits);
  ASSERT_TRUE(server) << server.error();
  const uint16_t port = (*server)->port();

  // Three times the bound of silent clients: each is ended at its deadline, and a real request
  // queued behind them is answered.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(connect_to(port));
    ASSERT_TRUE(idle.back());
  }
  EXPECT_NE(get(port).find("\r\n\r\nhello"), std::string::npos);
  for (const auto& fd : idle) EXPECT_TRUE(closed_by_server(fd.get()));
  idle.clear();

  // The process runs out of descriptors while clients queue: accepting fails with EMFILE for a
  // while, then goes on once descriptors are free again.
  std::vector<UniqueFd> clients, filler;
  for (int i = 0; i < 8; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(clients.back().get()) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::dup(0)) >= 0;) filler.emplace_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  timeval tv{2, 0};
  for (const auto& fd : clients) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // The first is accepted into the slot the waiting accept reserved before the limit fell; once
  // it is ended at its deadline, the server has long tried (and failed) to accept the next.
  (void)closed_by_server(clients.front().get());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  filler.clear();
  clients.clear();
  EXPECT_NE(get(port).find("\r\n\r\nhello"), std::string::npos);
}

// A local process that holds connections with requests it never finishes must neither keep a
// complete request waiting until their deadline nor end the requests being answered (the page's
// long polls); the server ends the slow connections itself.
TEST(LoopbackServer, SlowClientsNeitherDelayNorEndCompleteRequests) {
  using namespace std::chrono_literals;
  Limits limits;
  limits.max_connections = 8;
  limits.request_timeout = 3000ms;
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool released = false;
  auto server = Server::start(
      [&](const Request& r) {
        if (r.target != "/hold") return Response::text(200, "hello " + r.body);
        std::unique_lock lock(mutex);
        ++holding;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return Response::text(200, "held");
      },
      0, limits);
  ASSERT_TRUE(server) << server.error();
  const uint16_t port = (*server)->port();

  std::vector<test::RawReply> held(3);
  std::vector<std::thread> holders;
  for (auto& reply : held)
    holders.emplace_back(
        [&reply, port] { reply = test::send_raw(port, "GET /hold HTTP/1.1\r\n\r\n"); });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return holding == 3; }));
  }

  struct Case {
    const char* what;
    std::string start;
  };
  const Case cases[] = {
      {"the head a byte at a time", "GET /"},
      {"the body a byte at a time", "POST /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::SlowClients slow(port, 200, c.start);
    EXPECT_TRUE(slow.wait_connected(10s));
    auto sent = std::chrono::steady_clock::now();
    test::RawReply reply =
        test::send_raw(port, "POST /x HTTP/1.1\r\nContent-Length: 8\r\n\r\ncomplete");
    auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(reply.body, "hello complete");
    EXPECT_LT(waited, limits.request_timeout)
        << "answered after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    EXPECT_GT(slow.open(), 0) << "the slow clients still hold connections";
    EXPECT_TRUE(slow.wait_all_ended(limits.request_timeout * 4));
  }

  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  for (auto& t : holders) t.join();
  for (const auto& reply : held) EXPECT_EQ(reply.body, "held");
}

}  // namespace
}  // namespace qv::shell::http
