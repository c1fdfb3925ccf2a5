// Sorting the engine's error output and classifying failures. The engine's shapes: tqdm
// redraws with "\r" and no line feed, log lines "date time host logger[pid] LEVEL message",
// uncaught exceptions as a boxed panel (frame lines U+256D/U+2502/U+2570) or Python's plain
// traceback, each ending in an unindented "Name: message" line.
#include "pmd3/backup_output.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "pmd3/engine.h"
#include "util/unicode.h"

namespace qv::pmd3 {
namespace {

constexpr std::size_t kTailLimit = 4000;
constexpr std::size_t kTailKeep = 2000;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Digits with at most one decimal point; not empty, not a lone point.
std::optional<double> decimal(std::string_view s) {
  if (s.empty() || s == ".") return std::nullopt;
  std::size_t points = 0;
  for (char c : s) points += c == '.';
  if (points > 1) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

void note(const EmitEvent& emit, std::string_view message) {
  emit("backup-note", json::Json{{"message", message}});
}

// The bar's clocks: "[elapsed<remaining, rate]".
BackupProgress progress_of(std::string_view line, double percent) {
  BackupProgress progress{std::min(percent, 100.0), std::nullopt, std::nullopt};
  auto open = line.find('[');
  if (open == std::string_view::npos) return progress;
  auto less = line.find('<', open + 1);
  if (less == std::string_view::npos) return progress;
  progress.elapsed_seconds = parse_clock(line.substr(open + 1, less - open - 1));
  std::string_view rest = line.substr(less + 1);
  progress.eta_seconds = parse_clock(rest.substr(0, rest.find(',')));
  return progress;
}

bool starts_with_frame(std::string_view line) {
  return line.starts_with("\u256D") || line.starts_with("\u2502") || line.starts_with("\u2570");
}

bool indented(std::string_view raw) { return !raw.empty() && (raw[0] == ' ' || raw[0] == '\t'); }

// Lines that are no error lines: a Python warning and its source line, traceback frames.
bool is_traceback_or_warning(std::string_view raw, const std::string& line, ErrorTail& tail) {
  if (contains(line, "Warning") || contains(line, "warnings.warn")) return true;
  if (starts_with_frame(line)) return true;
  if (line == "Traceback (most recent call last):") {
    tail.in_traceback = true;
    return true;
  }
  if (tail.in_traceback) {
    if (indented(raw)) return true;
    tail.in_traceback = false;  // the exception line ends it
  }
  return false;
}

void error_line(std::string_view raw, const std::string& line, ErrorTail& tail) {
  if (is_traceback_or_warning(raw, line, tail)) return;
  if (auto log = parse_log_line(line)) {
    if (log->level == "INFO" || log->level == "DEBUG") return;
    std::string message = util::trim(log->message);
    if (!message.empty()) append_to_tail(tail.text, message);
    return;
  }
  append_to_tail(tail.text, line);
}

}  // namespace

json::Json to_json(const BackupError& e) {
  return json::Json{{"kind", e.kind}, {"message", e.message}, {"retryable", e.retryable}};
}

json::Json to_json(const BackupProgress& p) {
  json::Json out = json::Json::object();
  out["percent"] = p.percent && std::isfinite(*p.percent) ? json::Json(*p.percent) : json::Json();
  out["eta_seconds"] = json::nullable(p.eta_seconds);
  out["elapsed_seconds"] = json::nullable(p.elapsed_seconds);
  return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ASCII white space off both ends, in place; the full Unicode trim runs on each piece after.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The percentage of a redraw: the number before the first "%|".
std::optional<double> percent_of(std::string_view line, std::size_t& marker) {
  marker = line.find("%|");
  if (marker == std::string_view::npos) return std::nullopt;
  return decimal(digits_before(line, marker));
}

// One line that holds no glued redraw.
void handle_piece(const EmitEvent& emit, std::string_view raw, ErrorTail& tail) {
  std::string line = util::trim(raw);
  if (line.empty()) return;
  std::size_t marker = 0;
  std::optional<double> percent = percent_of(line, marker);
  if (util::lower_contains(line, "passcode")) {
    if (util::lower_contains(line, "dismiss")) return note(emit, "");
    if (util::lower_contains(line, "enter")) return note(emit, kPasscodeNote);
  }
  if (util::lower_contains(line, "waiting user pairing dialog")) {
    tail.trust_note = true;
    return note(emit, kTrustNote);
  }
  if (percent) {
    if (tail.trust_note || tail.space_note) {  // the backup runs: the note has had its say
      tail.trust_note = tail.space_note = false;
      note(emit, "");
    }
    BackupProgress progress = progress_of(line, *percent);
    if (tail.last_progress == progress) return;
    tail.last_progress = progress;
    emit("backup-progress", to_json(progress));
    return;
  }
  error_line(raw, line, tail);
}

}  // namespace

void handle_stderr_line(const EmitEvent& emit, std::string_view raw, ErrorTail& tail) {
  // A line written after a redraw is glued to it: each redraw up to its closing bracket is a
  // piece of its own, and the walk goes on after it, so a long line costs linear time.
  for (;;) {
    std::string_view rest = trim_ascii(raw);
    std::size_t marker = 0;
    auto close = percent_of(rest, marker) ? rest.find(']', marker) : std::string_view::npos;
    if (close == std::string_view::npos || close + 1 >= rest.size()) return handle_piece(emit, raw, tail);
    handle_piece(emit, rest.substr(0, close + 1), tail);
    raw = rest.substr(close + 1);
  }
}

void note_no_snapshot_tool(const EmitEvent& emit, ErrorTail& tail) {
  if (tail.space_noted) return;
  tail.space_noted = tail.space_note = true;
  note(emit, kNoSnapshotTool);
}

void append_to_tail(std::string& tail, std::string_view line) {
  tail.append(line);
  tail.push_back('\n');
  if (tail.size() <= kTailLimit) return;
  std::size_t cut = tail.size() - kTailKeep;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

std::optional<std::uint64_t> parse_clock(std::string_view text) {
  std::string trimmed = util::trim(text);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto colon = trimmed.find(':', start);
    pieces.push_back(trimmed.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  auto fields = parse_clock_fields(pieces);
  if (!fields || fields->size() < 2 || fields->size() > 3) return std::nullopt;
  std::uint64_t total = 0;
  for (std::uint64_t field : *fields) {
    if (total > (UINT64_MAX - field) / 60) return std::nullopt;  // no clock is that long
    total = total * 60 + field;
  }
  return total;
}

namespace {

struct FailureClass {
  const char* kind;
  std::initializer_list<std::string_view> patterns;
  const char* message;
};

const FailureClass kClasses[] = {
    {"DiskFull",
     {"no space left", "not enough space", "not enough disk space", "errno 28", "winerror 112",
      "disk full"},
     "There isn't enough free space to finish this backup. Plug in an external USB drive and "
     "choose it under Locations, or free up space on the current archive location, then try "
     "again."},
    {"SslHandshake",
     {"sslerror", "ssleoferror", "unsafe_legacy_renegotiation", "handshake failure"},
     "Couldn't make a secure connection to your iOS device. If it's running iOS 12 or earlier, "
     "this computer also needs OpenSSL installed for the backup engine to talk to it (e.g. "
     "\"brew install openssl\"). Reconnect the device and try again."},
    {"DeviceLocked",
     // "password protected": the engine's words for a device locked with its passcode.
     {"operation not permitted", "passcode", "locked", "keychain", "password protected"},
     "Your iOS device is locked. Unlock it (and enter the passcode if prompted on the device), "
     "then try again."},
    {"NotTrusted", {"not trusted", "pairing", "trust"}, "Tap \"Trust\" on your iOS device, then try again."},
    {"Encrypted",
     {"encrypt", "password"},
     "This device has encrypted local backups enabled. Enter the backup password when prompted, "
     "or disable \"Encrypt Local Backup\" in Finder, then try again."},
    {"Connection",
     // "not connected": the engine's words for a device unplugged during the run.
     {"not found", "no device", "connection", "not connected"},
     "Lost connection to your iOS device. Check the cable and try again."},
};

}  // namespace

BackupError classify_failure(std::string_view tail) {
  std::string lowered = util::to_lower(tail);
  for (const auto& c : kClasses) {
    for (std::string_view pattern : c.patterns) {
      // "lock_sync" names the engine's own sync lock, not a locked device.
      if (pattern == "locked" && contains(lowered, "lock_sync")) continue;
      if (contains(lowered, pattern)) return {c.kind, c.message, true};
    }
  }
  std::string last = last_error_line(tail, [](std::string_view) { return false; }, "");
  if (last.empty()) return {"Unknown", "Backup failed.", true};
  return {"Unknown", "Backup failed: " + last, true};
}

std::string disk_full_suffix(std::uint64_t available_bytes) {
  return fmt::format(" ({:.1f} GB was free when it failed.)",
                     static_cast<double>(available_bytes) / 1073741824.0);
}

}  // namespace qv::pmd3
