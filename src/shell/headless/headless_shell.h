// A shell without windows: the thread that constructs it is the main thread, and it runs posted
// jobs when asked to. qv-dev and the tests drive the dispatcher through it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "shell/shell.h"

namespace qv::shell {

class HeadlessShell : public Shell {
 public:
  // on_event receives every emitted event, serialised (never two calls at once).
  using EventSink = std::function<void(std::string_view event, const json::Json& payload)>;
  explicit HeadlessShell(EventSink on_event = {});

  Status<> emit(std::string_view event, const json::Json& payload) override;
  void run_on_main(std::function<void()> job) override;
  void post_to_main(std::function<void()> job) override;
  bool is_main_thread() const override;

  // Runs posted jobs on the calling (main) thread until done() is true after a job.
  void run_until(const std::function<bool()>& done);

 private:
  std::thread::id main_thread_;
  EventSink on_event_;
  std::mutex event_mutex_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace qv::shell
