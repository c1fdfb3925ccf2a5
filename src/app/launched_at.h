// LaunchedAt: the moment the application state was built, which the splash hand-over measures
// its minimum from.
#pragma once

#include <atomic>
#include <chrono>

namespace qv::app {

// Safe to use from any thread.
class LaunchedAt {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point instant() const { return instant_.load(); }
  // For tests that pretend the launch was earlier.
  void set(Clock::time_point at) { instant_.store(at); }

 private:
  std::atomic<Clock::time_point> instant_{Clock::now()};
};

}  // namespace qv::app
