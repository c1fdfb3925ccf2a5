// The loopback HTTP/1.1 server: accepting on 127.0.0.1, reading every connection's request on one
// thread without blocking, and writing each answer on a thread of its own.
#include "shell/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "util/files.h"
#include "util/unique_fd.h"

namespace qv::shell::http {

using util::UniqueFd;

namespace {

constexpr std::size_t kMaxHeaderBytes = 32 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// send may take part of the data, so it is repeated with the rest. MSG_NOSIGNAL turns a closed
// peer into an error instead of a SIGPIPE that would end the process. An expired send timeout also
// comes back as an error and gives false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool send_file(int fd, const FileBody& f) {
  int in = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  UniqueFd guard(in);
  std::string buf(256 * 1024, '\0');
  uint64_t at = f.offset, left = f.length;
  while (left > 0) {
    ssize_t n = ::pread(in, buf.data(), std::min<uint64_t>(buf.size(), left), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // A file that has become shorter since its length was announced ends here. The head is already
    // sent, so the peer learns of it from a body cut short.
    if (n <= 0) return false;
    if (!send_all(fd, {buf.data(), static_cast<std::size_t>(n)})) return false;
    at += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

using Clock = std::chrono::steady_clock;

// The request line and headers, without the blank line; no value when malformed. `length` is
// the body length the head announces.
std::optional<Request> parse_head(std::string_view head, std::size_t& length) {
  Request r;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // The first and the last space split the line: in "GET /a HTTP/1.1" they are at 3 and 6, leaving
  // "/a" as the target. Equal positions mean that one of the three parts is missing.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return std::nullopt;
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name = lower(trim(h.substr(0, colon)));
    // A repeated Host or Origin could smuggle a second value past the checks.
    if (r.headers.count(name)) return std::nullopt;
    r.headers.emplace(std::move(name), std::string(trim(h.substr(colon + 1))));
  }
  length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    // The whole value has to be digits: "12x" stops early at p and is refused, as is a number that
    // overflows. Without the header the length stays 0.
    auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), length);
    if (ec != std::errc() || p != it->second.data() + it->second.size() || length > kMaxBodyBytes)
      return std::nullopt;
  }
  // Chunked bodies are not read here, and their end could not be told from Content-Length.
  if (r.headers.count("transfer-encoding")) return std::nullopt;
  return r;
}

enum class Progress { partial, complete, failed };

// A connection whose request has not fully arrived. Its memory is bounded by the head and body
// limits, and it holds no thread.
struct Arriving {
  UniqueFd fd;
  // Set once on accepting and not extended by later bytes, so a slow trickle cannot hold the place
  // for longer.
  Clock::time_point deadline;
  uint64_t round = 0;  // of the read loop that accepted it
  std::string data;
  std::optional<Request> request;  // once the head is in
  std::size_t body_at = 0;
  std::size_t length = 0;

  // Takes what the peer has sent so far, without waiting.
  Progress receive() {
    for (;;) {
      std::size_t old = data.size();
      // Once the head is known, reads stop at the end of the body. The difference is above zero
      // here, since a complete request has already returned.
      std::size_t chunk = request ? std::min<std::size_t>(body_at + length - old, 64 * 1024) : 8192;
      data.resize(old + chunk);
      ssize_t n = ::recv(fd.get(), data.data() + old, chunk, 0);
      data.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::partial;
      if (n <= 0) return Progress::failed;
      if (!request) {
        // The blank line may be split between two reads, so the search starts three bytes back:
        // with "\r\n\r" at the end of the old data, the next "\n" completes it.
        auto end = data.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
        if (end == std::string::npos) {
          if (data.size() > kMaxHeaderBytes) return Progress::failed;
          continue;
        }
        request = parse_head(std::string_view(data).substr(0, end), length);
        if (!request) return Progress::failed;
        body_at = end + 4;
      }
      // With the blank line at 100 and a length of 10, body_at is 104 and the request is complete
      // at 114 bytes. Anything beyond that is ignored, as the connection closes after one answer.
      if (data.size() >= body_at + length) {
        request->body = data.substr(body_at, length);
        return Progress::complete;
      }
    }
  }
};

// Ends a connection whose request never came whole.
void refuse(UniqueFd fd) {
  constexpr std::string_view kBadRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd.get(), kBadRequest.data(), kBadRequest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Adds one to the eventfd's counter, which makes it readable and ends a poll in read_loop.
void signal_wake(int wake_fd) {
  uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

}  // namespace

std::string Request::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? std::string() : it->second;
}

Result<std::string> Request::path() const {
  // Cut at the question mark before decoding, so an encoded "%3F" stays in the path.
  return percent_decode(std::string_view(target).substr(0, target.find('?')));
}

// The first pair with this name decides, and names are compared undecoded. "a" without an equals
// sign gives an empty value, while a malformed escape gives none. A plus sign is not turned into a
// space.
std::optional<std::string> Request::query(std::string_view name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    auto v = percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (v) return *v;
    return std::nullopt;
  }
  return std::nullopt;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Result<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    unsigned v = 0;
    // Two characters must follow the percent sign: in "%4" with i at 0, i + 2 equals the size and
    // it is refused. Decoding happens once, so "%2541" becomes "%41".
    if (i + 2 >= s.size()) return fail("malformed escape");
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    if (ec != std::errc() || p != s.data() + i + 3) return fail("malformed escape");
    if (v == 0) return fail("encoded NUL");
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return out;
}

// Tells two failures apart. No value means a header that is malformed, in another unit or a list
// of ranges; a result with its last member true means a well-formed range that holds no byte of
// the file. For size 1000, "bytes=500-" gives 500 to 999, "bytes=900-2000" is cut to 900 to 999,
// and "bytes=1000-" is the second failure.
std::optional<ByteRange> parse_range(std::string_view header, uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t, uint64_t& out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  ByteRange r;
  if (a.empty()) {  // the last N bytes
    uint64_t n = 0;
    if (!number(b, n)) return std::nullopt;
    if (n == 0 || size == 0) return ByteRange{0, 0, true};
    // For size 1000, "bytes=-200" gives 800 to 999; asking for more than the file holds gives all
    // of it.
    r.first = n >= size ? 0 : size - n;
    r.last = size - 1;
    return r;
  }
  if (!number(a, r.first)) return std::nullopt;
  if (b.empty()) {
    r.last = size == 0 ? 0 : size - 1;
  } else {
    if (!number(b, r.last) || r.last < r.first) return std::nullopt;
    if (size > 0) r.last = std::min(r.last, size - 1);
  }
  if (r.first >= size) return ByteRange{0, 0, true};
  return r;
}

// Collects the differences of all bytes instead of stopping at the first, so for equal lengths the
// time does not tell where they differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Port 0 lets the kernel choose, and getsockname reads back the port actually bound. The listening
// socket is non-blocking because read_loop accepts until nothing is left. On the error returns
// before the Server exists, guard closes the socket; after that the Server owns it.
Result<std::unique_ptr<Server>> Server::start(Handler handler, uint16_t port, Limits limits) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket: " + util::os_error_text(errno));
  UniqueFd guard(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("bind: " + util::os_error_text(errno));
  if (::listen(fd, 64) != 0) return fail("listen: " + util::os_error_text(errno));
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  shared->limits = limits;
  shared->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->wake) return fail("eventfd: " + util::os_error_text(errno));
  std::unique_ptr<Server> server(new Server(std::move(guard), ntohs(addr.sin_port), shared));
  try {
    server->reader_ = std::thread([raw = server.get()] { raw->read_loop(); });
  } catch (const std::system_error& e) {
    return fail(std::string("thread: ") + e.what());
  }
  return server;
}

Server::Server(UniqueFd listen_fd, uint16_t port, std::shared_ptr<Shared> shared)
    : listen_fd_(std::move(listen_fd)), port_(port), shared_(std::move(shared)) {}

Server::~Server() {
  // The reader is joined first, so no new answer can start. Shutting the sockets down then frees
  // threads stuck in send, and the wait lasts until each has left the list, including one still in
  // its handler. The lock keeps a listed descriptor from being closed between the two steps.
  shared_->stopping = true;
  signal_wake(shared_->wake.get());
  if (reader_.joinable()) reader_.join();
  std::unique_lock lock(shared_->mutex);
  for (int fd : shared_->answering) ::shutdown(fd, SHUT_RDWR);
  shared_->idle.wait(lock, [&] { return shared_->answering.empty(); });
}

void Server::read_loop() {
  Shared& shared = *shared_;
  const std::size_t bound = std::max<std::size_t>(shared.limits.max_connections, 1);
  std::vector<Arriving> arriving;  // oldest first
  std::vector<pollfd> polled;
  // Set while accepting fails for want of descriptors or memory.
  std::optional<Clock::time_point> accept_again;
  uint64_t round = 0;
  auto answering = [&] {
    std::lock_guard lock(shared.mutex);
    return shared.answering.size();
  };
  while (!shared.stopping) {
    ++round;
    // Only while every connection is being answered does the listen queue wait for one to end.
    const bool may_accept = !accept_again && (!arriving.empty() || answering() < bound);
    // poll skips an entry with descriptor -1, so the fixed positions hold even while accepting is
    // paused.
    polled.assign(
        {{shared.wake.get(), POLLIN, 0}, {may_accept ? listen_fd_.get() : -1, POLLIN, 0}});
    std::optional<Clock::time_point> next = accept_again;
    for (const auto& a : arriving) {
      polled.push_back({a.fd.get(), POLLIN, 0});
      if (!next || a.deadline < *next) next = a.deadline;
    }
    int timeout = -1;
    if (next) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
      // The cast rounds down, so one millisecond is added; without it poll could wake just before
      // the deadline and spin until it passes.
      timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60000));
    }
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) continue;
    if (shared.stopping) return;
    if (polled[0].revents != 0) {
      uint64_t count = 0;
      (void)!::read(shared.wake.get(), &count, sizeof count);
      accept_again.reset();  // an answer ended: a descriptor is free again
    }
    auto now = Clock::now();
    if (accept_again && now >= *accept_again) accept_again.reset();

    // polled[i + 2] is arriving[i]; handed-off and refused ones leave the list in place.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < arriving.size(); ++i) {
      Arriving& a = arriving[i];
      // Data is taken before the deadline is looked at, so a request that completes in this round
      // is still answered.
      Progress p = polled[i + 2].revents != 0 ? a.receive() : Progress::partial;
      if (p == Progress::complete) {
        start_answer(std::move(a.fd), std::move(*a.request));
      } else if (p == Progress::failed || now >= a.deadline) {
        refuse(std::move(a.fd));
      } else {
        if (kept != i) arriving[kept] = std::move(a);
        ++kept;
      }
    }
    arriving.resize(kept);

    if (!may_accept || polled[1].revents == 0) continue;
    // A connection accepted in this round is not ended before its request had a chance to arrive.
    for (;;) {
      const bool full = arriving.size() + answering() >= bound;
      // When full, the oldest unfinished connection makes room, unless it came in this very round.
      // With a bound of 4, three answers running and one older arrival, a new connection replaces
      // that arrival. It is dropped after accept4 succeeds, so it is not given up for nothing.
      if (full && (arriving.empty() || arriving.front().round == round)) break;
      int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) or anything else: the
        // queue is kept and tried again once an answer ends, or a little later.
        accept_again = now + std::chrono::milliseconds(100);
        break;
      }
      if (full) {
        refuse(std::move(arriving.front().fd));
        arriving.erase(arriving.begin());
      }
      timeval send_timeout{};
      // Splits the milliseconds for timeval: 2500 becomes 2 seconds and 500000 microseconds.
      send_timeout.tv_sec = static_cast<time_t>(shared.limits.send_timeout.count() / 1000);
      send_timeout.tv_usec =
          static_cast<suseconds_t>(shared.limits.send_timeout.count() % 1000 * 1000);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
      Arriving& a = arriving.emplace_back();
      a.fd.reset(fd);
      a.deadline = now + shared.limits.request_timeout;
      a.round = round;
      // A client's request has mostly arrived by the time it is accepted.
      Progress p = a.receive();
      if (p == Progress::partial) continue;
      if (p == Progress::complete)
        start_answer(std::move(a.fd), std::move(*a.request));
      else
        refuse(std::move(a.fd));
      arriving.pop_back();
    }
  }
}

void Server::start_answer(UniqueFd fd, Request req) {
  // Blocking again: the answer is written under the send deadline.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return;
  Shared& shared = *shared_;
  // Held until after release below. The new thread needs this mutex to close the descriptor, so
  // even a very quick answer cannot close it while fd still owns it.
  std::lock_guard lock(shared.mutex);
  if (shared.stopping) return;
  const int raw = fd.get();
  shared.answering.push_back(raw);
  // Detached: a finished answer leaves nothing behind; the destructor waits on `answering`.
  try {
    // The thread's own shared_ptr keeps the mutex alive until it has unlocked it, even if the
    // Server is gone by then.
    std::thread([shared = shared_, raw, req = std::move(req)] {
      answer(*shared, raw, req);
    }).detach();
    (void)fd.release();  // the thread closes it
  } catch (const std::system_error&) {
    // No thread for it now: this connection goes unanswered, the next ones are read.
    std::erase(shared.answering, raw);
  }
}

void Server::answer(Shared& shared, int fd, const Request& req) {
  Response resp;
  try {
    // An exception must not leave the thread, as that would end the process; it becomes a 500
    // answer.
    resp = shared.handler(req);
  } catch (...) {
    resp = Response::text(500, "internal error");
  }
  uint64_t length = resp.file ? resp.file->length : resp.body.size();
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, reason(resp.status));
  bool has_length = false;
  for (const auto& [k, v] : resp.headers) {
    if (lower(k) == "content-length") has_length = true;
    head += fmt::format("{}: {}\r\n", k, v);
  }
  // A Content-Length set by the handler is kept. A HEAD request gets the same head, length
  // included, but no body.
  if (!has_length) head += fmt::format("Content-Length: {}\r\n", length);
  head += "Connection: close\r\n\r\n";
  if (send_all(fd, head) && req.method != "HEAD") {
    if (resp.file)
      send_file(fd, *resp.file);
    else
      send_all(fd, resp.body);
  }
  // Closing and removal happen under one lock. The kernel may give the number to a new connection
  // as soon as it is closed, and the destructor must not find the old entry and shut that one
  // down. The wake tells the reader that a place and a descriptor are free.
  std::lock_guard lock(shared.mutex);
  ::close(fd);
  std::erase(shared.answering, fd);
  shared.idle.notify_all();
  signal_wake(shared.wake.get());
}

}  // namespace qv::shell::http
