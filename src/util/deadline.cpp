// The thread-local command deadline.
#include "util/deadline.h"

namespace qv::util {
namespace {
// Stacks deadlines per thread through the value each object saves, so objects must end in reverse
// order on the thread that made them.
thread_local std::optional<CommandDeadline::Clock::time_point> this_threads_deadline;
}  // namespace

CommandDeadline::CommandDeadline(std::optional<Clock::time_point> at)
    : previous_(this_threads_deadline) {
  // No minimum is taken: an empty or later `at` overrides a tighter outer deadline.
  this_threads_deadline = at;
}

CommandDeadline::~CommandDeadline() { this_threads_deadline = previous_; }

std::optional<CommandDeadline::Clock::time_point> CommandDeadline::current() {
  return this_threads_deadline;
}

}  // namespace qv::util
