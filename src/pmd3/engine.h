// The backup engine (pymobiledevice3) as a child process: where it is found, one short query
// with a time limit, the gate that serialises lockdown queries, and readers of its output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace qv::pmd3 {

using std::chrono::milliseconds;

// The engine path: QUILLVAULT_PMD3 (untrimmed, when not blank), else
// RESOURCE_DIR/resources/pmd3/pymobiledevice3, else beside the executable (resources/pmd3/ or
// directly), else ~/.pmd3-test-venv/bin/pymobiledevice3, else the bare name. Never cached.
std::string pmd3_binary();

// "[resolved='{}' exists={} resource_dir={}]": the lookup's answer, whether it exists, and the
// resource folder cell ("unset", "resolved-empty" or the folder).
std::string pmd3_resolution_debug();

// A one-permit lock served first come, first served; held by a task while it talks to the
// device's lockdown service. Safe from any thread.
class FifoGate {
 public:
  class Hold {
   public:
    explicit Hold(FifoGate& gate) : gate_(&gate) {}
    Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (gate_) gate_->release();
    }

   private:
    FifoGate* gate_;
  };

  // Waits for the permit behind every earlier waiter; the permit goes back when Hold ends.
  [[nodiscard]] Hold acquire();

 private:
  void release();

  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

extern FifoGate LOCKDOWN_GATE;

struct NotStarted {
  std::string description;  // the OS's text
  int os_error = 0;
  // "{description} (os error {n})", or the description alone when there is no number.
  std::string text() const;
};
struct TimedOut {
  // What the engine had written when the limit passed; only read to tell a pairing prompt.
  std::string err_so_far;
};
struct Exited {
  std::optional<int> exit_code;  // absent when a signal ended the process
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};
using QueryOutcome = std::variant<NotStarted, TimedOut, Exited>;

// Starts the engine with `args` (one argv entry each, the application's environment plus
// `env`), reads both outputs and waits, all within `limit` (none: no limit). At the limit the
// process is killed when `kill_at_limit`, else left running and reaped when it ends. Each
// output keeps at most its last 8 MiB. Taking LOCKDOWN_GATE is the caller's business. When
// `cancel_fd` (polled, never read) becomes readable the process is killed and the outcome is
// TimedOut, as no answer came.
QueryOutcome run_short_query(const std::vector<std::string>& args,
                             std::optional<milliseconds> limit, bool kill_at_limit,
                             std::vector<std::pair<std::string, std::string>> env = {},
                             int cancel_fd = -1);

// How queries wait and which limits they use; tests replace both so that no test sleeps.
struct Timing {
  std::function<void(milliseconds)> pause;
  // Maps a query's nominal limit to the one used.
  std::function<milliseconds(milliseconds)> limit;
  static Timing real();
};

// One of the engine's log lines, as its logging prints it: the level word and the message.
struct LogLine {
  std::string_view level;
  std::string_view message;
};
// Reads "date time host logger[pid] LEVEL message"; nothing for any other line.
std::optional<LogLine> parse_log_line(std::string_view line);

// The engine's own error log line, as its logging prints it:
//   2026-12-16 15:20:01 host pymobiledevice3.__main__[4242] ERROR Device is not connected
// Gives the message after the level for an ERROR or CRITICAL line, nothing for other lines.
std::optional<std::string_view> error_log_message(std::string_view line);

// True when some line of `err` is an ERROR (or CRITICAL) log line: the engine reports most
// device failures that way and still exits 0.
bool has_error_log_line(std::string_view err);

// The last line of `err` that is not blank and that `skip` does not refuse, trimmed, with a log
// line's prefix dropped; `fallback` when there is none.
std::string last_error_line(std::string_view err, const std::function<bool(std::string_view)>& skip,
                            std::string_view fallback);

// The line of the engine's error output to show the user: the last line that is not blank and
// names no warning ("Warning", "warnings.warn"), without a log line's prefix; else
// "pymobiledevice3 command failed.".
std::string short_pmd3_error(std::string_view err);

// The lines of `text` from the last to the first, each without its "\n" and a "\r" before it.
std::vector<std::string_view> lines_last_first(std::string_view text);

// The last line that is an unsigned decimal number ("+" allowed) fitting 64 bits.
std::optional<std::uint64_t> last_number_line(std::string_view text);

// The run of ASCII digits and "." that ends just before byte `position` (possibly empty).
std::string digits_before(std::string_view text, std::size_t position);

// Each piece trimmed and read as an unsigned decimal number; nothing when one is not.
std::optional<std::vector<std::uint64_t>> parse_clock_fields(const std::vector<std::string>& pieces);

// The udid rule of backup ids ("Invalid device id: {}" otherwise); checked before any engine run.
Status<> check_udid(std::string_view udid);

}  // namespace qv::pmd3
