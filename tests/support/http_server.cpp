// The scripted loopback HTTP server of the tests: one thread, one connection at a time.
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qv::test {
namespace {

// The longest single poll, and so roughly how late the server notices a stop or the end of its
// lifetime.
constexpr auto kTick = std::chrono::milliseconds(50);

}  // namespace

RawReply send_raw(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string all;
  char buf[4096];
  // The answer ends when the server closes the connection; its "Content-Length" is not consulted.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  RawReply r;
  auto end = all.find("\r\n\r\n");
  // Without a blank line `end` is npos, so the whole text becomes the head and the body stays
  // empty.
  r.head = all.substr(0, end);
  r.body = end == std::string::npos ? "" : all.substr(end + 4);
  // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Test" gives 404. An
  // answer too short to hold one leaves the status 0.
  if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
  return r;
}

HttpReply HttpReply::with(int status, const std::vector<std::string>& headers,
                          const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Test\r\nConnection: close\r\n";
  bool has_length = false;
  for (const auto& h : headers) {
    head += h + "\r\n";
    // Header names ignore case. A length given by the test stands even when it differs from the
    // body's size, so a reply can announce more or fewer bytes than it sends.
    if (strncasecmp(h.c_str(), "content-length:", 15) == 0) has_length = true;
  }
  if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return HttpReply{{{std::chrono::milliseconds(0), head + "\r\n" + body}}};
}

HttpReply HttpReply::html(const std::string& body) {
  return with(200, {"Content-Type: text/html; charset=utf-8"}, body);
}

HttpReply HttpReply::redirect(const std::string& location, int status) {
  return with(status, {"Location: " + location, "Content-Type: text/html"}, "moved");
}

HttpServer::HttpServer(Handler handler, std::string address, int max_requests,
                       std::chrono::seconds lifetime)
    : handler_(std::move(handler)),
      address_(std::move(address)),
      max_requests_(max_requests),
      end_(std::chrono::steady_clock::now() + lifetime) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  // sin_port stays zero, which lets the kernel pick a free port; getsockname below reads the
  // choice back into `bound`.
  bound.sin_family = AF_INET;
  if (inet_pton(AF_INET, address_.c_str(), &bound.sin_addr) != 1 ||
      (ntohl(bound.sin_addr.s_addr) >> 24) != 127) {
    throw std::runtime_error("test servers listen on loopback addresses only");
  }
  socklen_t size = sizeof bound;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&bound), size) != 0 ||
      listen(listener_, 8) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
  }
  port_ = ntohs(bound.sin_port);
  // Started last, as serve() needs the listener. Clients may connect as soon as the constructor
  // returns, since the listening socket queues them until the thread accepts.
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  // The thread polls and accepts on listener_, so it must be over before the descriptor is closed.
  thread_.join();
  close(listener_);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<HttpRequest> HttpServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Polls in short ticks so that the destructor and the lifetime both end the wait soon.
bool HttpServer::wait_readable(int fd) const {
  while (!stopping_ && std::chrono::steady_clock::now() < end_) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(kTick.count()));
    // Hang-ups and errors count as readable too; the caller's recv or accept4 then reports them.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

void HttpServer::serve() {
  // Each accepted connection uses up one of max_requests_, even when it closes without sending a
  // request, and so does a failed accept.
  for (int served = 0; served < max_requests_ && wait_readable(listener_); ++served) {
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    close(connection);
  }
}

// Reads one request, records it, then writes the handler's reply. A client that stops before its
// request is complete is dropped without a record, and the handler is not called.
void HttpServer::answer(int connection) {
  HttpRequest request;
  char buffer[4096];
  while (request.head.find("\r\n\r\n") == std::string::npos && request.head.size() < 65536) {
    if (!wait_readable(connection)) return;
    ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.head.append(buffer, static_cast<std::size_t>(got));
  }
  auto head_end = request.head.find("\r\n\r\n");
  // The read that brought the blank line may have brought the start of the body as well. Those
  // bytes move to the body, and the head keeps its closing blank line.
  request.body = request.head.substr(head_end + 4);
  request.head.resize(head_end + 4);
  std::size_t length = 0;
  // Steps from line break to line break, so the request line itself is not tested. The name and
  // its colon take 15 characters after the 2 of the break, which puts the value at `at + 17`;
  // strtoul skips the space before the digits.
  for (std::size_t at = request.head.find("\r\n"); at < head_end; at = request.head.find("\r\n", at + 2)) {
    if (strncasecmp(request.head.c_str() + at + 2, "content-length:", 15) == 0) {
      length = std::strtoul(request.head.c_str() + at + 17, nullptr, 10);
    }
  }
  // The cap of 1 MiB keeps a huge announced length from holding the server here.
  while (request.body.size() < length && request.body.size() < (1u << 20)) {
    if (!wait_readable(connection)) return;
    ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }
  // In "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 8 - 3 - 1 = 4
  // characters from offset 4.
  auto first_space = request.head.find(' ');
  auto second_space = request.head.find(' ', first_space + 1);
  request.method = request.head.substr(0, first_space);
  request.target = request.head.substr(first_space + 1, second_space - first_space - 1);
  {
    // Recorded before the reply is made, so a test that has its answer finds the request in
    // received(). The lock is let go before the handler runs, so a handler may call received()
    // itself.
    std::lock_guard lock(mutex_);
    received_.push_back(request);
  }
  for (const auto& chunk : handler_(request).chunks) {
    // A client that hangs up ends the reply at once, as the next write would fail.
    for (auto waited = std::chrono::milliseconds(0); waited < chunk.delay; waited += kTick) {
      if (stopping_ || std::chrono::steady_clock::now() >= end_) return;
      pollfd gone{connection, POLLRDHUP, 0};
      // The last wait is cut to what remains: a delay of 120 ms is waited as 50, 50 and 20.
      int wait_ms = static_cast<int>(std::min(kTick, chunk.delay - waited).count());
      if (poll(&gone, 1, wait_ms) > 0) return;
    }
    // send may take only part of a chunk, so the rest is offered again from `sent`.
    for (std::size_t sent = 0; sent < chunk.bytes.size();) {
      ssize_t n = send(connection, chunk.bytes.data() + sent, chunk.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace qv::test
