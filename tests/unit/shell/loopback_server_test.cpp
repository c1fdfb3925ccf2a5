// The loopback HTTP server under a hostile local client: idle connections beyond its bound and a
// process out of descriptors must not stop it answering.
#include "shell/loopback_http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace qv::shell::http
