// One child per call: spawn, then a poll loop over stdin, stdout, stderr and the pidfd. The
// child is reaped only at the very end, so its pid (and process-group id) cannot be reused by
// another process while this code may still signal the group.
#include "util/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/wait.h>

#include "util/files.h"
#include "util/unique_fd.h"

extern char** environ;

namespace qv::process {
namespace {
using util::UniqueFd;
using Clock = std::chrono::steady_clock;

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

Status<> check_no_nul(const Command& command) {
  if (command.program.empty()) return fail("the program name is empty");
  if (has_nul(command.program)) return fail("the program name contains a NUL byte");
  for (const auto& arg : command.args)
    if (has_nul(arg)) return fail("an argument contains a NUL byte");
  for (const auto& [name, value] : command.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
      return fail("invalid environment variable name");
    if (has_nul(value)) return fail("an environment value contains a NUL byte");
  }
  return ok();
}

std::vector<std::string> environment_with(const Command& command) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& added : command.env)
      replaced = replaced || (entry.size() > added.first.size() && entry.starts_with(added.first) &&
                              entry[added.first.size()] == '=');
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(util::os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child's ends, made stdin/stdout/stderr by the spawn.
struct ChildStdio {
  UniqueFd in, out, err;
};

// Our ends of the child's pipes. `in` is absent when stdin is /dev/null.
struct ParentStdio {
  UniqueFd in, out, err;
};

Status<> make_stdio(bool with_stdin, ChildStdio& child, ParentStdio& parent) {
  auto out = make_pipe();
  auto err = make_pipe();
  if (!out) return fail(out.error());
  if (!err) return fail(err.error());
  child.out = std::move(out->write);
  child.err = std::move(err->write);
  parent.out = std::move(out->read);
  parent.err = std::move(err->read);
  if (!with_stdin) {
    child.in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!child.in) return fail(util::os_error_text(errno));
    return ok();
  }
  auto in = make_pipe();
  if (!in) return fail(in.error());
  child.in = std::move(in->read);
  parent.in = std::move(in->write);
  ::fcntl(parent.in.get(), F_SETFL, O_NONBLOCK);
  return ok();
}

Result<pid_t, int> spawn(const Command& command, const ChildStdio& stdio) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdio.in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, stdio.out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, stdio.err.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);

  std::vector<std::string> argv_strings{command.program};
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = environment_with(command);
  auto argv = pointers_to(argv_strings);
  auto envp = pointers_to(env_strings);
  pid_t pid = 0;
  bool search_path = command.program.find('/') == std::string::npos;
  int rc = search_path
               ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data())
               : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(rc);
  return pid;
}

// A running child: its pid, a pidfd, and the kill of its whole group.
class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~Child() {
    if (!reaped_) {
      kill_group();
      reap();
    }
  }
  int pidfd() const { return pidfd_.get(); }
  // Hands the pidfd over (to the reaper); the child is then no longer this object's to reap.
  UniqueFd release() {
    reaped_ = true;
    return std::move(pidfd_);
  }

  void kill_group() {
    ::kill(-pid_, SIGKILL);
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  }

  // Reads the exit status without reaping, so the pid stays reserved.
  bool exited(siginfo_t& info) {
    info = {};
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                    WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }

  void reap() {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                    WEXITED) != 0 &&
           errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

// Writes what it can without blocking; SIGPIPE is held back so a child that closes its stdin
// early cannot kill this process. Returns false when stdin should be closed.
bool feed_stdin(int fd, std::string_view& rest) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ssize_t n = ::write(fd, rest.data(), rest.size());
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    timespec no_wait{};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  if (n < 0 && (saved == EAGAIN || saved == EINTR)) return true;
  return n >= 0 && !rest.empty();
}

// One output as it is collected: past the cap only the last `cap` bytes are kept, trimmed in
// amortised steps so that a flood costs linear time and bounded memory.
struct Sink {
  std::string& bytes;
  bool& truncated;
  std::optional<std::size_t> cap;

  void append(const char* data, std::size_t n) {
    bytes.append(data, n);
    if (cap && bytes.size() > 2 * *cap + 65536) trim();
  }
  void trim() {
    if (!cap || bytes.size() <= *cap) return;
    bytes.erase(0, bytes.size() - *cap);
    truncated = true;
  }
};

// Appends what is readable; returns false at end of file or on an error.
bool drain(int fd, Sink& sink) {
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  sink.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Reaps children left running after a time-out, whenever they end: one thread that waits on
// their pidfds, so no zombie stays behind and nothing calls waitpid(-1).
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // lives as long as the process
    return *reaper;
  }

  void adopt(UniqueFd pidfd) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(pidfd));
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::vector<UniqueFd> watched;
    for (;;) {
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
      for (const auto& fd : watched) fds.push_back({fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        std::uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        std::lock_guard lock(mutex_);
        for (auto& fd : pending_) watched.push_back(std::move(fd));
        pending_.clear();
      }
      for (std::size_t i = fds.size() - 1; i >= 1; --i) {
        if (!fds[i].revents) continue;
        siginfo_t info{};
        (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fds[i].fd), &info,
                       WEXITED | WNOHANG);
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
  }

  std::mutex mutex_;
  std::vector<UniqueFd> pending_;
  UniqueFd wake_;
};

// Takes what the outputs hold right now, without waiting for more.
void drain_available(ParentStdio& stdio, Sink& out, Sink& err) {
  for (;;) {
    pollfd fds[2] = {{stdio.out.get(), POLLIN, 0}, {stdio.err.get(), POLLIN, 0}};
    if (::poll(fds, 2, 0) <= 0) return;
    if (fds[0].revents && !drain(stdio.out.get(), out)) stdio.out.reset();
    if (fds[1].revents && !drain(stdio.err.get(), err)) stdio.err.reset();
  }
}

void record_status(const siginfo_t& info, Outcome& outcome) {
  if (info.si_code == CLD_EXITED) outcome.exit_code = info.si_status;
  else outcome.signal = info.si_status;
}

int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The poll loop: feeds stdin, collects both outputs, notices the exit and the deadline. After
// a timeout the loop stops once the child has exited, even if a descendant outside the group
// still holds a pipe open; without the kill it stops at the deadline and leaves the child
// running. Returns false when the child was left running.
bool supervise(Child& child, ParentStdio& stdio, const Command& command, Outcome& outcome) {
  Sink out{outcome.out, outcome.out_truncated, command.output_cap};
  Sink err{outcome.err, outcome.err_truncated, command.output_cap};
  std::string_view stdin_rest = command.stdin_bytes ? std::string_view(*command.stdin_bytes) : "";
  if (stdio.in && stdin_rest.empty()) stdio.in.reset();
  std::optional<Clock::time_point> deadline;
  if (command.timeout) deadline = Clock::now() + *command.timeout;
  bool exited = false;
  while (!exited || stdio.out || stdio.err) {
    if (exited && outcome.timed_out) {
      drain_available(stdio, out, err);
      break;
    }
    pollfd fds[4] = {{stdio.out.get(), POLLIN, 0}, {stdio.err.get(), POLLIN, 0},
                     {stdio.in.get(), POLLOUT, 0}, {exited ? -1 : child.pidfd(), POLLIN, 0}};
    int ready = ::poll(fds, 4, outcome.timed_out ? -1 : poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      outcome.timed_out = true;
      if (!command.kill_on_timeout) {
        drain_available(stdio, out, err);
        out.trim();
        err.trim();
        return false;
      }
      child.kill_group();
      continue;
    }
    if (fds[0].revents && !drain(stdio.out.get(), out)) stdio.out.reset();
    if (fds[1].revents && !drain(stdio.err.get(), err)) stdio.err.reset();
    if (fds[2].revents && !feed_stdin(stdio.in.get(), stdin_rest)) stdio.in.reset();
    siginfo_t info;
    if (fds[3].revents && child.exited(info)) {
      exited = true;
      record_status(info, outcome);
      stdio.in.reset();
    }
  }
  out.trim();
  err.trim();
  return true;
}

// Spawns with the child's ends given, closes them here, and opens a pidfd on the child.
struct Started {
  pid_t pid;
  UniqueFd pidfd;
};
Result<Started, StartError> start_child(const Command& command, ChildStdio& child_stdio) {
  auto pid = spawn(command, child_stdio);
  child_stdio = {};
  if (!pid) return fail(StartError{util::os_error_text(pid.error()), pid.error()});
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (!pidfd) {
    int saved = errno;
    ::kill(-*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return fail(StartError{util::os_error_text(saved), saved});
  }
  return Started{*pid, std::move(pidfd)};
}

}  // namespace

Result<Outcome, StartError> run_command(const Command& command) {
  if (auto valid = check_no_nul(command); !valid) return fail(StartError{valid.error(), 0});
  ChildStdio child_stdio;
  ParentStdio parent_stdio;
  if (auto made = make_stdio(command.stdin_bytes.has_value(), child_stdio, parent_stdio); !made)
    return fail(StartError{made.error(), 0});
  auto started = start_child(command, child_stdio);
  if (!started) return fail(std::move(started).error());
  Child child(started->pid, std::move(started->pidfd));
  Outcome outcome;
  if (!supervise(child, parent_stdio, command, outcome)) {
    // Our pipe ends close here; the child writes into closed pipes from now on.
    Reaper::instance().adopt(child.release());
    return outcome;
  }
  child.reap();
  return outcome;
}

namespace {

Status<> make_running_stdio(bool discard_stdout, ChildStdio& child, ParentStdio& parent) {
  auto err = make_pipe();
  if (!err) return fail(err.error());
  child.err = std::move(err->write);
  parent.err = std::move(err->read);
  child.in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!child.in) return fail(util::os_error_text(errno));
  if (discard_stdout) {
    child.out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!child.out) return fail(util::os_error_text(errno));
    return ok();
  }
  auto out = make_pipe();
  if (!out) return fail(out.error());
  child.out = std::move(out->write);
  parent.out = std::move(out->read);
  return ok();
}

}  // namespace

Result<Running, StartError> Running::start(const Command& command) {
  if (auto valid = check_no_nul(command); !valid) return fail(StartError{valid.error(), 0});
  ChildStdio child_stdio;
  ParentStdio parent_stdio;
  if (auto made = make_running_stdio(command.discard_stdout, child_stdio, parent_stdio); !made)
    return fail(StartError{made.error(), 0});
  auto started = start_child(command, child_stdio);
  if (!started) return fail(std::move(started).error());
  Running running(started->pid, std::move(started->pidfd));
  running.out_ = std::move(parent_stdio.out);
  running.err_ = std::move(parent_stdio.err);
  return running;
}

Running::~Running() {
  if (!pidfd_ || reaped_) return;
  kill_group();
  (void)wait();
}

std::optional<ExitStatus> Running::ended() {
  if (reaped_) return std::nullopt;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0)
    return std::nullopt;
  Outcome outcome;
  record_status(info, outcome);
  return ExitStatus{outcome.exit_code, outcome.signal};
}

void Running::kill_group() {
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

Result<ExitStatus> Running::wait() {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                  WEXITED) != 0) {
    if (errno != EINTR) return fail(util::os_error_text(errno));
  }
  reaped_ = true;
  Outcome outcome;
  record_status(info, outcome);
  return ExitStatus{outcome.exit_code, outcome.signal};
}

Result<Outcome> run_captured(const Command& command) {
  auto outcome = run_command(command);
  if (!outcome) return fail(std::move(outcome).error().text);
  return std::move(outcome).value();
}

}  // namespace qv::process
