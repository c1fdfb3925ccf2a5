// One child per call: spawn under a keeper, then a poll loop over stdin, stdout, stderr and the
// pidfd. The keeper is reaped only at the very end, so its pid cannot be reused by another
// process while this code may still signal it.
#include "util/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sched.h>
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
  QV_TRY_ASSIGN(auto out, make_pipe());
  QV_TRY_ASSIGN(auto err, make_pipe());
  child.out = std::move(out.write);
  child.err = std::move(err.write);
  parent.out = std::move(out.read);
  parent.err = std::move(err.read);
  if (!with_stdin) {
    child.in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!child.in) return fail(util::os_error_text(errno));
    return ok();
  }
  QV_TRY_ASSIGN(auto in, make_pipe());
  child.in = std::move(in.read);
  parent.in = std::move(in.write);
  ::fcntl(parent.in.get(), F_SETFL, O_NONBLOCK);
  return ok();
}

// ---- starting a child that cannot outlive this process ----
//
// A child is started through a keeper: a copy of this process (cloned, never exec'd) that
// becomes a child subreaper, starts the program as its own child in a process group of its
// own, and waits. When the program ends, when asked to stop (SIGTERM through its pidfd), or
// when this process dies (its parent-death signal, also after a kill -9), the keeper kills the
// program's group and every descendant that was reparented to it (those that called setsid
// included) until none is left, then ends with the program's status. Both are cloned from one
// thread that lives as long as the process, since the parent-death signal follows the cloning
// thread, not the process. The cloned code makes raw system calls only: it must not take a
// lock that another thread of this process held at the clone.

struct SpawnPlan {
  std::vector<std::string> candidates;  // paths to try in order (a PATH search, or one path)
  std::vector<char*> argv, envp;
  int in = -1, out = -1, err = -1;  // the child's stdio
  int report = -1;                  // the exec error pipe's write end (O_CLOEXEC)
  pid_t app = 0;                    // this process, the keeper's parent
};

long raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return ::syscall(number, a, b, c, d, e);
}

[[noreturn]] void raw_exit(int code) {
  raw(SYS_exit_group, code);
  __builtin_unreachable();
}

// Ends the keeper the way the program ended.
[[noreturn]] void exit_like(int wait_status) {
  if (WIFEXITED(wait_status)) raw_exit(WEXITSTATUS(wait_status));
  int sig = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : SIGKILL;
  struct kernel_sigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  } dfl{};
  raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
  unsigned long one = 1ul << (sig - 1);
  raw(SYS_rt_sigprocmask, SIG_UNBLOCK, reinterpret_cast<long>(&one), 0, 8);
  raw(SYS_kill, raw(SYS_getpid), sig);
  raw_exit(128 + sig);
}

// Kills the program's group and every child of the keeper (reparented descendants included),
// reaping until none is left; keeps the program's status in `status` when it ends here.
void kill_everything(pid_t program, bool& program_done, int& status) {
  raw(SYS_kill, -program, SIGKILL);
  for (;;) {
    long fd = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/thread-self/children"),
                  O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[4096];
      long pid = 0;
      for (long n; (n = raw(SYS_read, fd, reinterpret_cast<long>(buffer), sizeof buffer)) > 0;) {
        for (long i = 0; i < n; ++i) {
          if (buffer[i] >= '0' && buffer[i] <= '9') {
            pid = pid * 10 + (buffer[i] - '0');
          } else if (pid > 0) {
            raw(SYS_kill, pid, SIGKILL);
            pid = 0;
          }
        }
      }
      if (pid > 0) raw(SYS_kill, pid, SIGKILL);
      raw(SYS_close, fd);
    }
    int wait_status = 0;
    long reaped = raw(SYS_wait4, -1, reinterpret_cast<long>(&wait_status), __WALL, 0);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) return;  // no child left
    if (reaped == program && !program_done) {
      program_done = true;
      status = wait_status;
    }
  }
}

[[noreturn]] void program_main(const SpawnPlan& plan, pid_t keeper) {
  raw(SYS_setpgid, 0, 0);
  raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (raw(SYS_getppid) != keeper) raw_exit(127);
  // The signals as a fresh program expects them: default actions, nothing blocked.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  } dfl{};
  for (int sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
  unsigned long none = 0;
  raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
  if (raw(SYS_dup2, plan.in, 0) < 0 || raw(SYS_dup2, plan.out, 1) < 0 ||
      raw(SYS_dup2, plan.err, 2) < 0) {
    int e = errno;
    raw(SYS_write, plan.report, reinterpret_cast<long>(&e), sizeof e);
    raw_exit(127);
  }
  // As execvp: go on past a missing file, remember a refused one, stop at any other error.
  int error = ENOENT;
  bool refused = false;
  for (const auto& path : plan.candidates) {
    raw(SYS_execve, reinterpret_cast<long>(path.c_str()), reinterpret_cast<long>(plan.argv.data()),
        reinterpret_cast<long>(plan.envp.data()));
    error = errno;
    if (error == EACCES) refused = true;
    else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
             error != ETIMEDOUT)
      break;
  }
  if (refused && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  raw(SYS_write, plan.report, reinterpret_cast<long>(&error), sizeof error);
  raw_exit(127);
}

[[noreturn]] void keeper_main(const SpawnPlan& plan) {
  // Every signal stays blocked (the cloning thread blocks them all): the keeper takes the ones
  // it acts on with sigwaitinfo.
  raw(SYS_setpgid, 0, 0);
  raw(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM);
  if (raw(SYS_getppid) != plan.app) raw_exit(127);
  raw(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  pid_t keeper = static_cast<pid_t>(raw(SYS_getpid));
  long program = raw(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (program == 0) program_main(plan, keeper);
  if (program < 0) {
    int e = errno;
    raw(SYS_write, plan.report, reinterpret_cast<long>(&e), sizeof e);
    raw_exit(127);
  }
  // Hold no descriptor of this process's: the pipes end when the program and its own do.
  raw(SYS_close_range, 0, ~0u, 0);
  unsigned long wanted = (1ul << (SIGCHLD - 1)) | (1ul << (SIGTERM - 1));
  bool program_done = false;
  int status = 0;
  for (;;) {
    siginfo_t info{};
    long sig = raw(SYS_rt_sigtimedwait, reinterpret_cast<long>(&wanted),
                   reinterpret_cast<long>(&info), 0, 8);
    if (sig == SIGTERM) {
      kill_everything(static_cast<pid_t>(program), program_done, status);
      exit_like(W_EXITCODE(0, SIGKILL));
    }
    if (sig != SIGCHLD) continue;
    for (;;) {
      int wait_status = 0;
      long reaped = raw(SYS_wait4, -1, reinterpret_cast<long>(&wait_status), WNOHANG | __WALL, 0);
      if (reaped <= 0) break;
      if (reaped == program) {
        program_done = true;
        status = wait_status;
      }
    }
    if (program_done) {
      kill_everything(static_cast<pid_t>(program), program_done, status);
      exit_like(status);
    }
  }
}

// The thread every keeper is cloned from; it lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // lives as long as the process
    return *spawner;
  }

  // Runs `job` on the spawner thread and waits for it.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    std::uint64_t ticket = ++queued_;
    jobs_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return finished_ >= ticket; });
  }

 private:
  Spawner() {
    std::thread([this] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      loop();
    }).detach();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      const std::function<void()>* job = jobs_.front();
      jobs_.erase(jobs_.begin());
      lock.unlock();
      (*job)();
      lock.lock();
      ++finished_;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<const std::function<void()>*> jobs_;
  std::uint64_t queued_ = 0, finished_ = 0;
};

// The paths posix_spawnp would try: the program itself when it names a folder, else each PATH
// entry (an empty one is the current folder).
std::vector<std::string> candidates_for(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

struct Spawned {
  pid_t pid;
  UniqueFd pidfd;
};

// Starts `command` under a keeper; the pid and pidfd are the keeper's, whose status is the
// program's. Fails with the errno of the failed start.
Result<Spawned, int> spawn(const Command& command, const ChildStdio& stdio) {
  auto report = make_pipe();
  if (!report) return fail(EMFILE);
  SpawnPlan plan;
  plan.candidates = candidates_for(command.program);
  std::vector<std::string> argv_strings{command.program};
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_strings = environment_with(command);
  plan.argv = pointers_to(argv_strings);
  plan.envp = pointers_to(env_strings);
  plan.in = stdio.in.get();
  plan.out = stdio.out.get();
  plan.err = stdio.err.get();
  plan.report = report->write.get();
  plan.app = ::getpid();
  long pid = -1;
  int pidfd = -1, clone_error = 0;
  Spawner::instance().run([&] {
    pid = raw(SYS_clone, SIGCHLD | CLONE_PIDFD, 0, reinterpret_cast<long>(&pidfd), 0, 0);
    if (pid == 0) keeper_main(plan);
    if (pid < 0) clone_error = errno;
  });
  report->write.reset();
  if (pid < 0) return fail(clone_error);
  UniqueFd keeper_fd(pidfd);
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(keeper_fd.get()), &info,
                    WEXITED) != 0 &&
           errno == EINTR) {
    }
    return fail(exec_error);
  }
  return Spawned{static_cast<pid_t>(pid), std::move(keeper_fd)};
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

  // The keeper kills the program's group and every descendant, then ends.
  void kill_group() { ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0); }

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
  bool over_cap() const { return cap && bytes.size() > *cap; }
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
    bool stopped = outcome.timed_out || outcome.cancelled;
    if (exited && stopped) {
      drain_available(stdio, out, err);
      break;
    }
    pollfd fds[5] = {{stdio.out.get(), POLLIN, 0},
                     {stdio.err.get(), POLLIN, 0},
                     {stdio.in.get(), POLLOUT, 0},
                     {exited ? -1 : child.pidfd(), POLLIN, 0},
                     {stopped ? -1 : command.cancel_fd, POLLIN, 0}};
    int ready = ::poll(fds, 5, stopped ? -1 : poll_timeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (fds[4].revents) {
      outcome.cancelled = true;
      child.kill_group();
      continue;
    }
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
    if (command.kill_at_output_cap && (out.over_cap() || err.over_cap())) {
      child.kill_group();
      stdio.out.reset();
      stdio.err.reset();
    }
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

// Spawns with the child's ends given and closes them here.
Result<Spawned, StartError> start_child(const Command& command, ChildStdio& child_stdio) {
  auto spawned = spawn(command, child_stdio);
  child_stdio = {};
  if (!spawned) return fail(StartError{util::os_error_text(spawned.error()), spawned.error()});
  return std::move(spawned).value();
}

}  // namespace

Result<Outcome, StartError> run_command(const Command& command) {
  if (auto valid = check_no_nul(command); !valid) return fail(StartError{valid.error(), 0});
  ChildStdio child_stdio;
  ParentStdio parent_stdio;
  if (auto made = make_stdio(command.stdin_bytes.has_value(), child_stdio, parent_stdio); !made)
    return fail(StartError{made.error(), 0});
  QV_TRY_ASSIGN(auto started, start_child(command, child_stdio));
  Child child(started.pid, std::move(started.pidfd));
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
  QV_TRY_ASSIGN(auto err, make_pipe());
  child.err = std::move(err.write);
  parent.err = std::move(err.read);
  child.in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!child.in) return fail(util::os_error_text(errno));
  if (discard_stdout) {
    child.out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!child.out) return fail(util::os_error_text(errno));
    return ok();
  }
  QV_TRY_ASSIGN(auto out, make_pipe());
  child.out = std::move(out.write);
  parent.out = std::move(out.read);
  return ok();
}

}  // namespace

Result<Running, StartError> Running::start(const Command& command) {
  if (auto valid = check_no_nul(command); !valid) return fail(StartError{valid.error(), 0});
  ChildStdio child_stdio;
  ParentStdio parent_stdio;
  if (auto made = make_running_stdio(command.discard_stdout, child_stdio, parent_stdio); !made)
    return fail(StartError{made.error(), 0});
  QV_TRY_ASSIGN(auto started, start_child(command, child_stdio));
  Running running(started.pid, std::move(started.pidfd));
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
  ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0);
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
