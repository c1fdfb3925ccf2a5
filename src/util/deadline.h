// The deadline of the command a thread works for: set around a command's run, carried into the
// threads the command starts (util::start_or_run), and read by what bounds the command's work
// by it, such as the backup database connections. A thread-local value: no locks.
#pragma once

#include <chrono>
#include <optional>

namespace qv::util {

class CommandDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // This thread works to `at` until the object goes; none: for no command, under no deadline.
  explicit CommandDeadline(std::optional<Clock::time_point> at);
  // Puts back what the thread had before.
  ~CommandDeadline();
  CommandDeadline(const CommandDeadline&) = delete;
  CommandDeadline& operator=(const CommandDeadline&) = delete;

  // The deadline of the command this thread works for; none outside a command.
  static std::optional<Clock::time_point> current();

 private:
  std::optional<Clock::time_point> previous_;
};

}  // namespace qv::util
