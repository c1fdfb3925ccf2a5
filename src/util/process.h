// Child processes without a shell: posix_spawn with an argument vector, in a process group of
// their own, watched and killed through a pidfd, never reaped by anyone else's waitpid (GLib
// and WebKit reap their own children, so no SIGCHLD handler and no waitpid(-1) here).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace qv::process {

// What to run. `program` is a path, or a bare name looked up in PATH.
struct Command {
  explicit Command(std::string program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}

  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Bytes for the child's stdin; without them stdin is /dev/null.
  std::optional<std::string> stdin_bytes;
  // When it expires the whole process group is killed with SIGKILL.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Outcome {
  std::optional<int> exit_code;  // when the child exited
  std::optional<int> signal;     // when a signal ended it
  bool timed_out = false;
  std::string out;
  std::string err;

  bool succeeded() const { return exit_code == 0 && !timed_out; }
};

// Runs `command` to its end and returns its status with everything it wrote to stdout and
// stderr. Fails before spawning when the program, an argument or an environment entry holds a
// NUL byte (or an environment name is empty or holds "="), and with the OS error text when the
// program cannot be started.
Result<Outcome> run_captured(const Command& command);

}  // namespace qv::process
