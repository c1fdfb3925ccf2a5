// A small HTTP/1.1 server bound to 127.0.0.1 only, one request per connection: one thread reads
// the requests of every connection, and each complete request is answered on a thread of its
// own. The media server and qv-dev's browser-test bridge both sit on it; they decide what to
// answer, this file only speaks the protocol.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qv::shell::http {

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent, e.g. "/a/b%20c?x=1"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The header's value, or "" when absent.
  std::string header(std::string_view lower_name) const;
  // The target without its query, percent-decoded; fails on a malformed escape or a NUL.
  Result<std::string> path() const;
  // The value of one query parameter, percent-decoded.
  std::optional<std::string> query(std::string_view name) const;
};

struct FileBody {
  std::filesystem::path path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is read from this file instead of `body`.
  std::optional<FileBody> file;

  static Response text(int status, std::string body);
};

using Handler = std::function<Response(const Request&)>;

// What one server allows. At most `max_connections` are open at once, and a thread is only
// taken by a complete request. When all are taken, a new connection ends the oldest one whose
// request has not fully arrived, so that clients that never finish cannot keep others out; only
// while every one is being answered do new ones wait in the listen queue. A request that has not
// fully arrived within `request_timeout` of its connection, and a peer that takes no answer
// bytes for `send_timeout`, end their connection.
struct Limits {
  std::size_t max_connections = 64;
  std::chrono::milliseconds request_timeout{15000};
  std::chrono::milliseconds send_timeout{60000};
};

class Server {
 public:
  // Binds 127.0.0.1 on the given port (0: any free one) and starts accepting. The server keeps
  // accepting after any failure to accept or to start a request's thread (that connection is
  // closed unanswered); only the destructor ends it.
  static Result<std::unique_ptr<Server>> start(Handler handler, uint16_t port = 0,
                                               Limits limits = {});
  // Stops accepting, ends open connections and waits for their threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }

 private:
  // What answering threads share with the server; they keep it alive past the destructor.
  struct Shared {
    Handler handler;
    Limits limits;
    util::UniqueFd wake;  // an eventfd: an answer ended, or the server stops
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<int> answering;  // connections whose request a thread is answering
  };
  Server(util::UniqueFd listen_fd, uint16_t port, std::shared_ptr<Shared> shared);
  void read_loop();
  // Hands a connection whose request is complete to a thread of its own.
  void start_answer(util::UniqueFd fd, Request req);
  static void answer(Shared& shared, int fd, const Request& req);

  util::UniqueFd listen_fd_;
  uint16_t port_;
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
};

// Percent-decodes a URL component; fails on a malformed escape or an encoded NUL.
Result<std::string> percent_decode(std::string_view s);

// A byte range of a resource of `size` bytes from a "Range" header value. No value: serve the
// whole resource (no header, another unit, several ranges or a malformed value). A range that
// starts at or past the end gives the "unsatisfiable" flag.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  bool unsatisfiable = false;
};
std::optional<ByteRange> parse_range(std::string_view header, uint64_t size);

// Compares two secrets in time independent of where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace qv::shell::http
