// What the engine writes to its error output during a backup: passcode and trust prompts become
// notes, progress-bar redraws become progress, error lines go to the run's error tail; and the
// failure classes made of that tail when the run fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace qv::pmd3 {

// A failed backup run as the interface gets it.
struct BackupError {
  std::string kind;  // "DiskFull", "SslHandshake", ..., "NotInstalled", "Cancelled"
  std::string message;
  bool retryable = true;
};
json::Json to_json(const BackupError& error);

// The payload of "backup-progress"; a missing value is null.
struct BackupProgress {
  std::optional<double> percent;
  std::optional<std::uint64_t> eta_seconds;
  std::optional<std::uint64_t> elapsed_seconds;
  bool operator==(const BackupProgress&) const = default;
};
json::Json to_json(const BackupProgress& progress);

inline constexpr const char* kPasscodeNote =
    "Enter your device passcode on the device to continue the backup.";
inline constexpr const char* kNoSnapshotTool =
    "This system keeps no local snapshots that could be thinned to make room for the backup.";
inline constexpr const char* kTrustNote =
    "Unlock your iOS device and tap \"Trust\" so this computer can back it up.";

// The run's record of the engine's error output: the error tail (error lines, each ending in
// "\n", at most 4,000 bytes) and what the reader needs between lines.
struct ErrorTail {
  std::string text;
  bool in_traceback = false;  // inside a plain Python traceback, before its exception line
  bool trust_note = false;    // the trust note is showing
  bool space_note = false;    // the no-snapshot note is showing (the next progress clears it)
  bool space_noted = false;   // it was sent in this run (it is sent once)
  // The progress sent last: a redraw that shows the same values sends nothing again (the bar
  // redraws far more often than its numbers change).
  std::optional<BackupProgress> last_progress;
};

// Sends an event to the interface; a failure to send is the sender's to ignore.
using EmitEvent = std::function<void(std::string_view event, const json::Json& payload)>;

// Handles one line of the engine's error output (not blank; untrimmed, so that a traceback's
// indented source lines can be told from its exception line). A redraw of the progress bar
//    45%|████▌     | 45.0/100 [00:12<00:15,  3.70it/s]
// sends "backup-progress"; text glued after its closing bracket (a log line written after the
// last redraw) is handled as a line of its own, the line being walked once. Progress clears a
// trust or no-snapshot note. Passcode prompts and the pairing wait send
// "backup-note". Error lines are appended to the tail: WARNING, ERROR and CRITICAL log lines
// (their message, without the log prefix), a traceback's final exception line, and other plain
// lines; traceback frames and source lines, INFO and DEBUG log lines and Python warnings are
// not. The caller holds the tail's lock.
void handle_stderr_line(const EmitEvent& emit, std::string_view line, ErrorTail& tail);

// Sends the note that this system keeps no local snapshots to thin, once per run (`tail` keeps
// whether it was sent); the next progress takes it away. The caller holds the tail's lock.
void note_no_snapshot_tool(const EmitEvent& emit, ErrorTail& tail);

// Cuts the engine's error output into lines as its bytes arrive: "\n" and "\r" each end a line
// (a bar redrawn with "\r" gives one line per redraw), empty lines are dropped, and a line keeps
// at most its last 64 KiB, from a character start: the end is what the rules read (the last
// redraw, a log line glued to it). Bytes after the last line end wait for more.
class LineSplitter {
 public:
  static constexpr std::size_t kLineLimit = 64 * 1024;

  // Calls on_line(std::string_view) for every line that `bytes` ends.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    for (char byte : bytes) {
      if (byte != '\n' && byte != '\r') {
        line_.push_back(byte);
        if (line_.size() >= 2 * kLineLimit) line_.erase(0, line_.size() - kLineLimit);
        continue;
      }
      if (line_.empty()) continue;
      on_line(kept_end(line_));
      line_.clear();
    }
  }

 private:
  static std::string_view kept_end(std::string_view line) {
    if (line.size() <= kLineLimit) return line;
    std::size_t cut = line.size() - kLineLimit;
    while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
    return line.substr(cut);
  }

  std::string line_;
};

// Appends `line` and "\n"; past 4,000 bytes only the last 2,000 stay, cut at a character start.
void append_to_tail(std::string& tail, std::string_view line);

// "m:s" or "h:m:s" in seconds ("00:12" is 12, "1:02:03" is 3723); nothing otherwise.
std::optional<std::uint64_t> parse_clock(std::string_view text);

// The failure class of an error tail (first matching class wins, all retryable); an empty
// tail is "Unknown" with "Backup failed.".
BackupError classify_failure(std::string_view tail);

// " ({:.1} GB was free when it failed.)", GB being 2^30 bytes.
std::string disk_full_suffix(std::uint64_t available_bytes);

}  // namespace qv::pmd3
