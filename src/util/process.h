// Child processes without a shell: an argument vector, a process group of their own, watched
// and killed through a pidfd, never reaped by anyone else's waitpid (GLib and WebKit reap their
// own children, so no SIGCHLD handler and no waitpid(-1) here). A child and all its descendants
// (also those that leave its group) end together: when it ends, when it is killed, and when
// this process dies, even by SIGKILL.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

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
  // Reading both outputs and waiting for the exit must finish within it.
  std::optional<std::chrono::milliseconds> timeout;
  // At the time-out: kill the whole process group with SIGKILL, or leave the child running
  // (its outputs closed, reaped by a background reaper whenever it ends).
  bool kill_on_timeout = true;
  // Each output keeps at most its last `output_cap` bytes; the rest is read and dropped.
  std::optional<std::size_t> output_cap;
  // Past the cap: stop reading and kill the child instead (its outcome is then truncated).
  bool kill_at_output_cap = false;
  // A descriptor that becomes readable to stop the run early (the child is killed then); -1
  // for none. It is only polled, never read.
  int cancel_fd = -1;
  // For `Running` only: the child's stdout goes to /dev/null instead of a pipe.
  bool discard_stdout = false;
};

struct Outcome {
  std::optional<int> exit_code;  // when the child exited
  std::optional<int> signal;     // when a signal ended it
  bool timed_out = false;
  bool cancelled = false;  // `cancel_fd` became readable first
  // What the child wrote before its end (or before the time-out).
  std::string out;
  std::string err;
  bool out_truncated = false;  // bytes were dropped at the output cap
  bool err_truncated = false;

  bool succeeded() const { return exit_code == 0 && !timed_out && !cancelled; }
};

// Why a child did not start: a refused command (errno 0) or the OS error of the spawn.
struct StartError {
  std::string text;
  int os_error = 0;
};

// Runs `command` to its end and returns its status with everything it wrote to stdout and
// stderr. Fails before spawning when the program, an argument or an environment entry holds a
// NUL byte (or an environment name is empty or holds "="), and with the OS error text when the
// program cannot be started.
Result<Outcome> run_captured(const Command& command);

// run_captured, with the OS error number of a failed start kept apart.
Result<Outcome, StartError> run_command(const Command& command);

// How a child ended.
struct ExitStatus {
  std::optional<int> exit_code;  // when it exited
  std::optional<int> signal;     // when a signal ended it
  bool succeeded() const { return exit_code == 0; }
};

// A child that runs while its owner reads its outputs as they come (for long runs with live
// output). Its pid is not reaped before the owner lets go, so signalling its group never hits
// another process. Dropping it kills the whole group and reaps the child. Not thread-safe:
// one owner thread; only kill_group may also be called from a thread that holds a reference.
class Running {
 public:
  // Starts `command` (stdin /dev/null; stdout a pipe or /dev/null; stderr a pipe) in a process
  // group of its own. `timeout`, `stdin_bytes` and `output_cap` are not used.
  static Result<Running, StartError> start(const Command& command);

  Running(Running&&) noexcept = default;
  Running& operator=(Running&&) = delete;
  ~Running();

  // Our read ends; the caller may take them over.
  util::UniqueFd& stdout_pipe() { return out_; }
  util::UniqueFd& stderr_pipe() { return err_; }
  // Readable once the child has ended.
  int pidfd() const { return pidfd_.get(); }
  pid_t pid() const { return pid_; }
  // The status once the child has ended (not reaped yet), none while it runs.
  std::optional<ExitStatus> ended();
  // Kills the child and every descendant; harmless once it has ended.
  void kill_group();
  // Waits for the end, reaps, and returns the status; a failed wait gives the OS error text.
  Result<ExitStatus> wait();

 private:
  Running(pid_t pid, util::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid_;
  util::UniqueFd pidfd_;
  util::UniqueFd out_, err_;
  bool reaped_ = false;
};

}  // namespace qv::process
