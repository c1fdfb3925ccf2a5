// Clients that hold connections to a loopback server as a hostile local process would: each sends
// the start of a request and then one byte at a time, never finishing it, and notes when the
// server ends its connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class SlowClients {
 public:
  // Opens `count` connections to 127.0.0.1:`port` without waiting for them; each sends `start`
  // once connected, then one more "a" every `interval`, all from one thread of their own.
  SlowClients(uint16_t port, int count, std::string start,
              std::chrono::milliseconds interval = std::chrono::milliseconds(200));
  // Stops sending and closes the connections the server has not ended.
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Waits up to `bound` until no connection is still being made; false when some still are.
  bool wait_connected(std::chrono::milliseconds bound);
  // Waits up to `bound` until the server has ended every connection; false when it has not.
  bool wait_all_ended(std::chrono::milliseconds bound);
  // How many connections the server has not ended yet.
  int open();

 private:
  enum class State { connecting, sending, ended };
  struct Client {
    int fd = -1;
    State state = State::connecting;
  };
  void run();
  void end(Client& c);

  std::string start_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Client> clients_;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace qv::test
