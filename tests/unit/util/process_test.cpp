/*
 * Runs real child processes and checks what comes back: captured output, exit code or signal,
 * time-outs, output caps and start errors. Most tests build a Command, often a small shell script,
 * and pass it through run_ok to a captured run that returns one Outcome. Scripts print process ids
 * on their first output line, and the tests follow those through /proc to learn whether a process
 * still runs, is a zombie or has been reaped. One test starts a child directly and reads its pipe
 * itself. The tests rely on Linux's /proc and on common tools, including python3.
 */
#include "util/process.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace qv::process {
namespace {

// A failed run is recorded but does not stop the calling test. It gets an empty Outcome, so its
// later checks fail in the ordinary way and no missing value is dereferenced.
Outcome run_ok(Command command) {
  auto outcome = run_captured(command);
  EXPECT_TRUE(outcome.ok()) << outcome.error();
  return outcome.ok() ? std::move(*outcome) : Outcome{};
}

Command shell(std::string script) { return Command("/bin/sh", {"-c", std::move(script)}); }

TEST(Process, CapturesBothOutputsAndTheExitCode) {
  auto outcome = run_ok(shell("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(outcome.out, "out");
  EXPECT_EQ(outcome.err, "err");
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_FALSE(outcome.signal.has_value());
  EXPECT_FALSE(outcome.succeeded());
}

TEST(Process, PassesArgumentsVerbatimWithoutAShell) {
  // printf repeats its format for each argument, so each bar in the output closes one argument.
  // The empty argument shows as two bars in a row; had it been dropped, one would be missing.
  auto outcome = run_ok(Command("printf", {"%s|", "a b", "$HOME", "; rm -rf /", "'\"", "", "--"}));
  EXPECT_EQ(outcome.out, "a b|$HOME|; rm -rf /|'\"||--|");
  EXPECT_TRUE(outcome.succeeded());
}

TEST(Process, FeedsStdinWhileDrainingLargeOutputs) {
  // 3 MiB is far more than a pipe holds. If all input were written before any output was read, cat
  // would block on its full output and both sides would wait for ever. The letters set at steps of
  // 4093 bytes make lost or reordered pieces visible.
  std::string input(3 << 20, 'i');
  for (std::size_t i = 0; i < input.size(); i += 4093) input[i] = static_cast<char>('a' + i % 26);
  Command command = shell("cat; head -c 2000000 /dev/zero >&2");
  command.stdin_bytes = input;
  auto outcome = run_ok(command);
  EXPECT_EQ(outcome.out, input);
  EXPECT_EQ(outcome.err.size(), 2000000u);

  EXPECT_EQ(run_ok(Command("cat")).out, "") << "stdin is empty when none is given";
}

TEST(Process, SurvivesAChildThatIgnoresItsStdin) {
  Command command("true");
  // The child exits without reading, so most of the 8 MiB can't be delivered and the write meets a
  // broken pipe. That must neither fail the run nor end this process through SIGPIPE.
  command.stdin_bytes = std::string(8 << 20, 'x');
  EXPECT_EQ(run_ok(command).exit_code, 0);
}

TEST(Process, ReportsTheSignalThatEndedTheChild) {
  auto outcome = run_ok(shell("kill -TERM $$"));
  EXPECT_EQ(outcome.signal, SIGTERM);
  EXPECT_FALSE(outcome.exit_code.has_value());
}

// True when the process no longer runs, which includes a zombie not yet reaped. The state letter
// follows the command name, which is in parentheses and may itself hold parentheses or spaces, so
// the last one is searched for: "42 (sleep) S 1" gives S.
bool process_gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto state = line.substr(line.rfind(')') + 2, 1);
  return state == "Z" || state == "X";
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  // The script prints the id of its background sleep, a grandchild of this process, and then
  // hangs. Killing only the shell would leave that sleep running.
  Command command = shell("sleep 60 & echo $!; sleep 60");
  command.timeout = std::chrono::milliseconds(300);
  auto outcome = run_ok(command);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.signal, SIGKILL);
  std::string grandchild = outcome.out.substr(0, outcome.out.find('\n'));
  ASSERT_FALSE(grandchild.empty());
  // SIGKILL is delivered asynchronously; on a loaded machine the grandchild may take a moment.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!process_gone(grandchild) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_gone(grandchild)) << grandchild;
}

// A child left running at its time-out is reaped when it ends: no zombie stays behind.
TEST(Process, ATimeOutWithoutTheKillLeavesTheChildRunningThenReapsIt) {
  // The time-out at 200 ms falls inside the half-second sleep, so both first lines have arrived
  // and "late" has not. The child has not ended, so the outcome carries neither an exit code nor a
  // signal.
  Command command = shell("echo $$; echo started >&2; sleep 0.5; echo late");
  command.timeout = std::chrono::milliseconds(200);
  command.kill_on_timeout = false;
  auto outcome = run_ok(command);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_FALSE(outcome.exit_code || outcome.signal);
  std::string pid = outcome.out.substr(0, outcome.out.find('\n'));
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(outcome.err, "started\n");
  EXPECT_FALSE(process_gone(pid)) << "still running after the time-out";
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // This waits for the /proc entry to go, because process_gone would already accept a zombie. The
  // entry disappears only once the child has been reaped.
  while (std::filesystem::exists("/proc/" + pid) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "reaped, not a zombie";
}

TEST(Process, KeepsTheLastBytesOfAnOutputPastItsCap) {
  Command command = shell("head -c 5000000 /dev/zero | tr '\\0' a; printf END");
  command.output_cap = 1000;
  auto outcome = run_ok(command);
  // The tail is what survives: 997 letters and END make exactly 1000 bytes. The caps are tracked
  // for each stream, so the silent error output is not marked as truncated.
  EXPECT_EQ(outcome.out.size(), 1000u);
  EXPECT_TRUE(outcome.out.ends_with("aaaEND"));
  EXPECT_TRUE(outcome.out_truncated);
  EXPECT_FALSE(outcome.err_truncated);
}

// A descendant that leaves the child's group (setsid) still ends with the child, whether the
// child ends by itself or at its time-out.
TEST(Process, DescendantsEndWithTheChildEvenOutsideItsGroup) {
  for (bool hang : {false, true}) {
    // setsid puts the sleep in a new session and group, out of reach of a kill sent to the child's
    // group. With hang set, exec turns the shell itself into the second sleep, and the run ends at
    // its time-out; otherwise the shell exits at once and the 20 seconds are only an upper bound.
    Command command = shell(std::string("setsid sleep 60 & echo $!; ") + (hang ? "exec sleep 60" : "true"));
    command.timeout = std::chrono::milliseconds(hang ? 500 : 20000);
    auto outcome = run_ok(command);
    EXPECT_EQ(outcome.timed_out, hang);
    std::string escaped = outcome.out.substr(0, outcome.out.find('\n'));
    ASSERT_FALSE(escaped.empty());
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::filesystem::exists("/proc/" + escaped) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    EXPECT_FALSE(std::filesystem::exists("/proc/" + escaped)) << "killed and reaped: " << escaped;
  }
}

// A flood is not read to the time-out: past the cap the child is stopped.
TEST(Process, AChildThatFloodsPastTheCapIsStopped) {
  Command command("yes");
  command.output_cap = 1 << 20;
  command.kill_at_output_cap = true;
  command.timeout = std::chrono::seconds(20);
  auto outcome = run_ok(command);
  // SIGKILL alone would not show which limit stopped the child, since a time-out kills with the
  // same signal. This check rules the time-out out.
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_TRUE(outcome.out_truncated);
  EXPECT_EQ(outcome.out.size(), 1u << 20);
  EXPECT_EQ(outcome.signal, SIGKILL);
}

// The child dies with this process (a parent-death signal), yet outlives the thread that
// started it: that signal follows the starting thread, so no short-lived thread may start one.
TEST(Process, AChildOutlivesTheThreadThatStartedItAndCarriesAParentDeathSignal) {
  // The process id in the name keeps test processes running at the same time from releasing each
  // other's child. A leftover file is removed first, or the child would not wait.
  std::string go = std::filesystem::temp_directory_path() / ("qv-go-" + std::to_string(::getpid()));
  std::filesystem::remove(go);
  // Filled inside the thread and read only after join, which makes the hand-over free of a data
  // race. The optional is needed because no result exists before the thread runs.
  std::optional<Result<Running, StartError>> started;
  // The child waits until the starting thread has ended, then reports its parent-death signal.
  std::thread([&] {
    started.emplace(Running::start(Command(
        "python3", {"-c",
                    "import ctypes, os, sys, time\n"
                    "while not os.path.exists(sys.argv[1]): time.sleep(0.01)\n"
                    "sig = ctypes.c_int(); ctypes.CDLL(None).prctl(2, ctypes.byref(sig))\n"
                    "sys.stderr.write('%d alive' % sig.value)",
                    go})));
  }).join();
  // The starting thread has ended by now, so creating the file lets the child report only after
  // that. A child killed with its thread would close the pipe without writing, and the text below
  // would be empty.
  ASSERT_TRUE(started && *started) << (*started).error().text;
  { std::ofstream(go).put('x'); }
  Running& child = started->value();
  std::string err;
  char buffer[256];
  // Reads until the child closes its error output, and only then waits for it. The 9 in the
  // expected text is SIGKILL.
  for (ssize_t n; (n = ::read(child.stderr_pipe().get(), buffer, sizeof buffer)) > 0;)
    err.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(err, "9 alive");
  auto status = child.wait();
  std::filesystem::remove(go);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
}

TEST(Process, RunsInItsOwnGroupWithTheAddedEnvironment) {
  Command command("python3", {"-c",
                              "import os; print(os.getpgrp() == os.getpid(), "
                              "os.environ['QV_A'], os.environ['HOME'])"});
  // The value keeps its own equals sign and space, since only the first equals sign separates name
  // from value. HOME already exists as a rule, and the added entry wins over the inherited one.
  command.env = {{"QV_A", "x=y z"}, {"HOME", "/elsewhere"}};
  EXPECT_EQ(run_ok(command).out, "True x=y z /elsewhere\n");
}

TEST(Process, RefusesBadInputBeforeSpawning) {
  auto with_env = [](std::string name, std::string value) {
    Command command("/bin/echo");
    command.env = {{std::move(name), std::move(value)}};
    return command;
  };
  // Program names, arguments and environment entries reach the system as C strings, so a NUL would
  // silently cut them short: "/bin/echo\0x" would run /bin/echo. A name such as A=B with value 1
  // would arrive as A with value B=1.
  const std::pair<Command, const char*> cases[] = {
      {Command(std::string("/bin/echo\0x", 11)), "the program name contains a NUL byte"},
      {Command("/bin/echo", {std::string("a\0b", 3)}), "an argument contains a NUL byte"},
      {with_env("A", std::string("1\0", 2)), "an environment value contains a NUL byte"},
      {with_env("A=B", "1"), "invalid environment variable name"},
      {Command(""), "the program name is empty"},
      {Command("/nonexistent/program"), "No such file or directory"},
  };
  for (const auto& [command, error] : cases) {
    auto outcome = run_captured(command);
    ASSERT_FALSE(outcome.ok()) << error;
    EXPECT_EQ(outcome.error(), error);
  }
  auto missing = run_command(Command("/nonexistent/program"));
  ASSERT_FALSE(missing.ok());
  // os_error tells the two kinds of failure apart: the system's own error number when the program
  // can't be started, and 0 when the command is refused before any attempt.
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(run_command(Command("")).error().os_error, 0);
}

}  // namespace
}  // namespace qv::process
