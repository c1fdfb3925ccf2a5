// ElasticPool: a thread pool that starts a thread when work waits and no thread is idle, and
// retires threads after a while without work, so a burst of long jobs never starves the others.
// The application runs its commands on one and its blocking jobs on a larger one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <map>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/result.h"

namespace qv::util {

class ElasticPool {
 public:
  ElasticPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
  // Waits until every job submitted so far has run to its end.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void submit(std::function<void()> job);
  // Blocks until the queue is empty and no job is running.
  void wait_idle();

 private:
  void worker();
  void join_retired();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  // Workers are joined, never detached: a thread still tearing down when the process exits
  // would lose its thread-local state (OpenSSL's error queue, for one) unreleased.
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> retired_;  // finished their loop, not joined yet
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// The text a command fails with when its blocking job ended by an exception.
std::string panic_text(std::exception_ptr e);

template <class T>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};

// Runs job on the pool and waits for it. A job returning Result<T> gives that Result; a job
// returning a plain T gives Result<T>. A job that throws fails with panic_text.
template <class F>
auto run_blocking(ElasticPool& pool, F job) {
  using R = std::invoke_result_t<F>;
  using Out = std::conditional_t<is_result<R>::value, R, Result<R>>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
  std::future<R> done = task->get_future();
  pool.submit([task] { (*task)(); });
  try {
    return Out(done.get());
  } catch (...) {
    return Out(fail(panic_text(std::current_exception())));
  }
}

}  // namespace qv::util
