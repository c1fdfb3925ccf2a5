// Finding and querying the backup engine. Every query resolves the engine anew and starts its
// own process; nothing but the gate and the resource folder cell outlives a query.
#include "pmd3/engine.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>

#include "backup/archive.h"
#include "pmd3/resource_dir.h"
#include "util/process.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace qv::pmd3 {
namespace fs = std::filesystem;

FifoGate LOCKDOWN_GATE;

// Callers are served strictly in order of arrival. With serving_ at 3, the holder of ticket 3 runs
// while 4 and 5 wait; one release makes it 4 and lets exactly that caller through.
FifoGate::Hold FifoGate::acquire() {
  std::unique_lock lock(mutex_);
  std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
  return Hold(*this);
}

void FifoGate::release() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // Wakes every waiter because they share one condition variable and only one holds the matching
  // ticket. Waking a single one could pick the wrong thread, which would go back to sleep and
  // leave the gate stuck.
  turn_.notify_all();
}

namespace {

constexpr std::string_view kEngineName = "pymobiledevice3";
// 8 MiB, handed to run_command as the output cap of every query.
constexpr std::size_t kOutputCap = 8u << 20;

// Metadata readable, links followed.
bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string as_text(const fs::path& path) { return util::from_utf8_lossy(path.native()); }

std::optional<fs::path> from_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return fs::path(v);
}

}  // namespace

// The first hit wins: the environment override, the resource folder, the folders beside this
// executable, the virtual environment in the home folder, then the bare name. The result is not
// cached, so a changed variable or a newly placed engine counts from the next query on.
std::string pmd3_binary() {
  // The override is taken as it stands, without a look at whether the file exists, so a wrong path
  // shows up as a failed start. A blank value or one that is not UTF-8 is passed over.
  if (const char* v = std::getenv("QUILLVAULT_PMD3");
      v && util::is_valid_utf8(v) && !util::trim(v).empty())
    return v;
  if (auto cell = RESOURCE_DIR.get(); cell && *cell) {
    fs::path candidate = **cell / "resources" / "pmd3" / kEngineName;
    if (path_exists(candidate)) return as_text(candidate);
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    fs::path dir = exe.parent_path();
    for (const fs::path& candidate : {dir / "resources" / "pmd3" / kEngineName, dir / kEngineName})
      if (path_exists(candidate)) return as_text(candidate);
  }
  auto home = from_env("HOME");
  if (!home) home = from_env("USERPROFILE");
  if (home) {
    fs::path candidate = *home / ".pmd3-test-venv/bin/pymobiledevice3";
    if (path_exists(candidate)) return as_text(candidate);
  }
  // No candidate was found, so the bare name is left for the process launcher to resolve.
  return std::string(kEngineName);
}

std::string pmd3_resolution_debug() {
  std::string resolved = pmd3_binary();
  auto cell = RESOURCE_DIR.get();
  std::string resource = !cell ? "unset" : !*cell ? "resolved-empty" : as_text(**cell);
  // A plain stat that does not search PATH: for the bare name, exists=false says only that the
  // working directory has no such file. "unset" means the cell was never filled, "resolved-empty"
  // that it was filled without a folder.
  return fmt::format("[resolved='{}' exists={} resource_dir={}]", resolved,
                     path_exists(resolved) ? "true" : "false", resource);
}

std::string NotStarted::text() const {
  if (os_error == 0) return description;
  return fmt::format("{} (os error {})", description, os_error);
}

QueryOutcome run_short_query(const std::vector<std::string>& args,
                             std::optional<milliseconds> limit, bool kill_at_limit,
                             std::vector<std::pair<std::string, std::string>> env,
                             int cancel_fd) {
  process::Command command(pmd3_binary(), args);
  command.env = std::move(env);
  command.cancel_fd = cancel_fd;
  command.timeout = limit;
  command.kill_on_timeout = kill_at_limit;
  command.output_cap = kOutputCap;
  auto outcome = process::run_command(command);
  if (!outcome) return NotStarted{outcome.error().text, outcome.error().os_error};
  // A cancelled query comes back as TimedOut too, so callers handle both alike. What the engine
  // wrote to its error stream until then is kept, and pairing_state reads it.
  if (outcome->timed_out || outcome->cancelled) return TimedOut{std::move(outcome->err)};
  return Exited{outcome->exit_code, std::move(outcome->out), std::move(outcome->err)};
}

// The first function is `pause`, the second `limit`. Real timing sleeps for the full time and
// leaves limits unchanged.
Timing Timing::real() {
  return {[](milliseconds d) { std::this_thread::sleep_for(d); }, [](milliseconds d) { return d; }};
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits off the next space-separated word of `rest`.
std::string_view next_word(std::string_view& rest) {
  auto space = rest.find(' ');
  std::string_view word = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return word;
}

// Checks the shape only, so "2024-99-99" passes. The size test comes first because the index reads
// rely on it.
bool is_date(std::string_view w) {
  return w.size() == 10 && w[4] == '-' && w[7] == '-' && all_digits(w.substr(0, 4)) &&
         all_digits(w.substr(5, 2)) && all_digits(w.substr(8, 2));
}

bool is_time(std::string_view w) {
  // "15:20:01", or with milliseconds "15:20:01,123".
  if (w.size() < 8 || w[2] != ':' || w[5] != ':') return false;
  // Whatever follows the eighth character is ignored, which lets the milliseconds through.
  return all_digits(w.substr(0, 2)) && all_digits(w.substr(3, 2)) && all_digits(w.substr(6, 2));
}

// "logger.name[4242]"
bool is_logger(std::string_view w) {
  auto open = w.rfind('[');
  // For "app.mux[4242]" `open` is 7 and the size 13, so the 13 - 7 - 2 = 4 characters from place 8
  // are tested. "app[]" fails because all_digits refuses an empty string, and "[42]" fails for
  // want of a name.
  return open != std::string_view::npos && open > 0 && w.ends_with(']') &&
         all_digits(w.substr(open + 1, w.size() - open - 2));
}

}  // namespace

// Expects date, time, host, logger and level, then free text. "2024-05-17 15:20:01 host
// app.mux[42] ERROR No device" gives level "ERROR" and message "No device". The message may be
// empty. Both views point into the caller's text, which must outlive the result.
std::optional<LogLine> parse_log_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  std::string_view rest = line;
  if (!is_date(next_word(rest)) || !is_time(next_word(rest))) return std::nullopt;
  std::string_view host = next_word(rest);
  std::string_view logger = next_word(rest);
  std::string_view level = next_word(rest);
  if (host.empty() || !is_logger(logger) || level.empty()) return std::nullopt;
  return LogLine{level, rest};
}

std::optional<std::string_view> error_log_message(std::string_view line) {
  auto log = parse_log_line(line);
  if (!log || (log->level != "ERROR" && log->level != "CRITICAL")) return std::nullopt;
  return log->message;
}

// Needed because the engine can log a failure and still exit 0; both callers in devices.cpp test
// it along with the exit code.
bool has_error_log_line(std::string_view err) {
  for (auto line : lines_last_first(err))
    if (error_log_message(line)) return true;
  return false;
}

std::vector<std::string_view> lines_last_first(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t end = text.size();
  for (;;) {
    // The guard for end == 0 matters when the text is empty or starts with a newline, where end -
    // 1 would wrap round. "a\nb\n" gives "", "b", "a": a final newline yields an empty first
    // entry, so callers skip blanks themselves.
    std::size_t start = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(from, end - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (start == std::string_view::npos) break;
    end = start;
  }
  return lines;
}

// Picks the lowest line that is neither blank nor skipped. An ERROR or CRITICAL log line is cut
// down to its message; a line of another level, or one whose message is empty, is returned whole.
std::string last_error_line(std::string_view err, const std::function<bool(std::string_view)>& skip,
                            std::string_view fallback) {
  for (auto raw : lines_last_first(err)) {
    std::string line = util::trim(raw);
    if (line.empty() || skip(line)) continue;
    if (auto message = error_log_message(line)) {
      std::string text = util::trim(*message);
      if (!text.empty()) return text;
    }
    return line;
  }
  return std::string(fallback);
}

// Skips any line containing "Warning", which is broader than failure_reason in devices.cpp; a real
// error that mentions the word is passed over as well.
std::string short_pmd3_error(std::string_view err) {
  return last_error_line(
      err,
      [](std::string_view line) {
        return line.find("Warning") != std::string_view::npos ||
               line.find("warnings.warn") != std::string_view::npos;
      },
      "pymobiledevice3 command failed.");
}

namespace {

std::optional<std::uint64_t> unsigned_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a 5 gives exactly UINT64_MAX and is accepted, while a 6 is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Lines that are not a pure number are passed over, so a notice printed after the value does no
// harm: "123\nDone" gives 123. A number too large for 64 bits is passed over in the same way.
std::optional<std::uint64_t> last_number_line(std::string_view text) {
  for (auto raw : lines_last_first(text)) {
    std::string line = util::trim(raw);
    if (line.empty()) continue;
    if (auto n = unsigned_number(line)) return n;
  }
  return std::nullopt;
}

// Walks left from `position` over digits and dots. In "at 12.5%" with the position of the percent
// sign it returns "12.5"; with no digit or dot just before, it returns an empty string. A position
// past the end is pulled back to the end.
std::string digits_before(std::string_view text, std::size_t position) {
  position = std::min(position, text.size());
  std::size_t start = position;
  while (start > 0 && ((text[start - 1] >= '0' && text[start - 1] <= '9') || text[start - 1] == '.'))
    --start;
  return std::string(text.substr(start, position - start));
}

// One bad piece voids the whole result, while an empty list gives an empty vector. Ranges are not
// checked, so {"1", "75"} gives 1 and 75.
std::optional<std::vector<std::uint64_t>> parse_clock_fields(
    const std::vector<std::string>& pieces) {
  std::vector<std::uint64_t> values;
  for (const auto& piece : pieces) {
    auto n = unsigned_number(util::trim(piece));
    if (!n) return std::nullopt;
    values.push_back(*n);
  }
  return values;
}

Status<> check_udid(std::string_view udid) {
  QV_TRY_ASSIGN(auto id, backup::archive::parse_backup_id(udid));
  // parse_backup_id also accepts ids that carry a timestamp, so those are refused separately here.
  if (id.timestamp) return fail("Invalid device id: " + backup::archive::quoted(udid));
  return ok();
}

}  // namespace qv::pmd3
