// A scripted HTTP server on a loopback address for tests: each request is answered with the
// reply its handler gives, written in timed chunks. It serves a bounded number of requests and
// stops by itself when its lifetime ends, whatever the test does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: "/a?b", or "http://host/a" when sent to a proxy
  std::string head;    // the request line and headers as received
  std::string body;    // the bytes that "Content-Length" announced
};

struct HttpReply {
  struct Chunk {
    std::chrono::milliseconds delay{0};  // waited before the bytes are written
    std::string bytes;
  };
  std::vector<Chunk> chunks;

  // A whole response: status line, headers, "Content-Length" unless given, body.
  static HttpReply with(int status, const std::vector<std::string>& headers,
                        const std::string& body);
  static HttpReply html(const std::string& body);
  static HttpReply redirect(const std::string& location, int status = 302);
};

// One answer read whole from a server under test: its status, head and body.
struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends `request` byte for byte to 127.0.0.1:`port` and reads the answer to the end of the
// connection (the request asks for its close).
RawReply send_raw(uint16_t port, const std::string& request);

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit HttpServer(Handler handler, std::string address = "127.0.0.1", int max_requests = 16,
                      std::chrono::seconds lifetime = std::chrono::seconds(30));
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "/") const;
  std::vector<HttpRequest> received() const;

 private:
  void serve();
  void answer(int connection);
  bool wait_readable(int fd) const;

  Handler handler_;
  std::string address_;
  int max_requests_;
  std::chrono::steady_clock::time_point end_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> received_;
  std::thread thread_;
};

}  // namespace qv::test
