// Starting work on threads of its own without letting a failure to start one end the process.
#pragma once

#include <system_error>
#include <thread>
#include <vector>

namespace qv::util {

// Runs `job` on a thread of its own, kept in `threads` (joined when they are destroyed), or
// here, before returning, when no thread can be started.
template <class Job>
void start_or_run(std::vector<std::jthread>& threads, Job job) {
  try {
    threads.emplace_back(job);
  } catch (const std::system_error&) {
    job();
  }
}

}  // namespace qv::util
