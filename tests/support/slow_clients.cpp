// The slow clients of the tests: one thread drives every connection without blocking, so that a
// server which stops accepting cannot stall the others or the test.
#include "support/slow_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv::test {

using Clock = std::chrono::steady_clock;

SlowClients::SlowClients(uint16_t port, int count, std::string start,
                         std::chrono::milliseconds interval)
    : start_(std::move(start)), interval_(interval) {
  // Without the pipe there is no way to wake the thread, so none is started and the client list
  // stays empty.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  for (int i = 0; i < count; ++i) {
    Client c;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A connect that does not block usually reports EINPROGRESS and completes later, which run()
    // learns from poll. Another failure ends the client but keeps it in the list.
    if (c.fd < 0 || (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                     errno != EINPROGRESS))
      end(c);
    clients_.push_back(c);
  }
  // Started once clients_ is filled. The list never changes size after that, so the indexes run()
  // keeps stay valid.
  thread_ = std::thread([this] { run(); });
}

SlowClients::~SlowClients() {
  if (thread_.joinable()) {
    // The byte wakes poll at once instead of at the next interval. After the join no other thread
    // uses the sockets, so they are closed without the lock.
    char stop = 0;
    (void)!::write(stop_pipe_[1], &stop, 1);
    thread_.join();
  }
  for (auto& c : clients_) end(c);
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
}

// May be called again on an ended client, since fd is -1 by then. While the thread runs, mutex_
// must be held.
void SlowClients::end(Client& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.state = State::ended;
}

// Each round lists the live sockets under the lock, polls without it so that the waiting methods
// can get in, then takes it again to apply the events and send the bytes that are due. Only this
// thread changes a state while it runs, so the list still holds after the poll.
void SlowClients::run() {
  auto next_byte = Clock::now() + interval_;
  std::vector<pollfd> polled;
  std::vector<std::size_t> which;
  for (;;) {
    // Slot 0 is the stop pipe, so polled[k] belongs to client which[k - 1]. With clients 0 and 2
    // alive, `which` is {0, 2} and polled[2] is client 2.
    polled.assign(1, pollfd{stop_pipe_[0], POLLIN, 0});
    which.clear();
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        const Client& c = clients_[i];
        if (c.state == State::ended) continue;
        polled.push_back(
            {c.fd, static_cast<short>(c.state == State::connecting ? POLLOUT : POLLIN), 0});
        which.push_back(i);
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_byte - Clock::now());
    // An overdue byte makes `wait` negative, which poll would take as no time limit; it becomes 0
    // instead.
    int ready =
        ::poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    if (ready < 0 && errno != EINTR) return;
    if (polled[0].revents != 0) return;
    std::lock_guard lock(mutex_);
    for (std::size_t k = 1; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      Client& c = clients_[which[k - 1]];
      if (c.state == State::connecting) {
        // A socket turns writable when its connect fails as well as when it succeeds; SO_ERROR
        // tells which. The start must then go out in a single send, or the client is ended.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0 ||
            ::send(c.fd, start_.data(), start_.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(start_.size()))
          end(c);
        else
          c.state = State::sending;
        continue;
      }
      // Whatever the server answers before it ends the connection is read and dropped.
      char buf[512];
      ssize_t n;
      while ((n = ::recv(c.fd, buf, sizeof buf, 0)) > 0) {
      }
      // Zero is the server's orderly close. EAGAIN only means that nothing more has arrived, so
      // the connection stays.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) end(c);
    }
    if (Clock::now() >= next_byte) {
      for (auto& c : clients_) {
        // EAGAIN means the send buffer is full: the byte is skipped, and the client still counts
        // as open.
        if (c.state == State::sending && ::send(c.fd, "a", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN)
          end(c);
      }
      // Counted from the planned time, not from now, so that late rounds do not stretch the pace.
      next_byte += interval_;
    }
    changed_.notify_all();
  }
}

bool SlowClients::wait_connected(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] {
    for (const auto& c : clients_)
      if (c.state == State::connecting) return false;
    return true;
  });
}

bool SlowClients::wait_all_ended(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [&] {
    for (const auto& c : clients_)
      if (c.state != State::ended) return false;
    return true;
  });
}

int SlowClients::open() {
  std::lock_guard lock(mutex_);
  int n = 0;
  // Clients still connecting count as open too.
  for (const auto& c : clients_) n += c.state != State::ended;
  return n;
}

}  // namespace qv::test
