// The elastic pool's workers: started when work waits and none is idle, retired after a while
// without work, joined on destruction.
#include "util/elastic_pool.h"

#include <thread>

namespace qv::util {

ElasticPool::ElasticPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

ElasticPool::~ElasticPool() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_cv_.notify_all();
    idle_cv_.wait(lock, [&] { return threads_ == 0; });
  }
  join_retired();
}

void ElasticPool::join_retired() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(retired_);
  }
  for (auto& t : done) t.join();
}

void ElasticPool::submit(std::function<void()> job) {
  join_retired();
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  if (idle_ > 0) work_cv_.notify_one();
  // A woken worker leaves the idle count only once it runs, so the count may still hold workers
  // already promised to earlier jobs: start one more whenever jobs outnumber the idle workers.
  if (queue_.size() <= idle_) return;
  if (threads_ >= max_threads_) return;  // a busy thread takes it when it is free
  ++threads_;
  std::thread t(&ElasticPool::worker, this);  // it waits for the lock before it runs
  workers_.emplace(t.get_id(), std::move(t));
}

void ElasticPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void ElasticPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = work_cv_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // retired after keep_alive without work
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs report failures as values; one that throws anyway must not end the process.
    }
    job = nullptr;  // its captures are released before the pool counts it done
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
  }
  auto self = workers_.find(std::this_thread::get_id());
  retired_.push_back(std::move(self->second));
  workers_.erase(self);
  --threads_;
  idle_cv_.notify_all();
}

std::string panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("task panicked: ") + ex.what();
  } catch (...) {
    return "task panicked";
  }
}

}  // namespace qv::util
