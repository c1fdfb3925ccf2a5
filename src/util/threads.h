// Starting work on threads of its own without letting a failure to start one end the process.
#pragma once

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "util/deadline.h"

namespace qv::util {

// Runs `job` on a thread of its own, kept in `threads` (joined when they are destroyed), or
// here, before returning, when no thread can be started. Either way it works under this
// thread's command deadline: a command's work on other threads is its work too.
template <class Job>
void start_or_run(std::vector<std::jthread>& threads, Job job) {
  try {
    threads.emplace_back([deadline = CommandDeadline::current(), job]() mutable {
      CommandDeadline same(deadline);
      job();
    });
  } catch (const std::system_error&) {
    job();
  }
}

// The processors this process may run on (a taskset or a container narrows them), at least 1.
inline unsigned usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace qv::util
