/*
 * Jobs and events take separate paths, each under its own mutex. Posted jobs wait in a queue that
 * run_until works off in order, while events go straight to the sink on the emitting thread.
 * run_until tests done before each job and sleeps while the queue is empty, so a change to done
 * needs a post to be noticed.
 */
#include "shell/headless/headless_shell.h"

namespace qv::shell {

HeadlessShell::HeadlessShell(EventSink on_event)
    : main_thread_(std::this_thread::get_id()), on_event_(std::move(on_event)) {}

Status<> HeadlessShell::emit(std::string_view event, const json::Json& payload) {
  std::lock_guard lock(event_mutex_);
  if (on_event_) on_event_(event, payload);
  return ok();
}

void HeadlessShell::run_on_main(std::function<void()> job) {
  if (is_main_thread()) {
    job();
    return;
  }
  post_to_main(std::move(job));
}

void HeadlessShell::post_to_main(std::function<void()> job) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(job));
  }
  queue_cv_.notify_one();
}

bool HeadlessShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void HeadlessShell::run_until(const std::function<bool()>& done) {
  while (!done()) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [&] { return !queue_.empty(); });
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so a job may post further jobs.
    job();
  }
}

}  // namespace qv::shell
