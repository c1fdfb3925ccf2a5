// The engine's error output during a backup: notes, progress (glued log lines included), the
// error tail without traceback source lines, and the failure classes; the finish checks and
// the mount point of a location.
#include "pmd3/backup_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include "pmd3/backup_run.h"
#include "support/test_support.h"

namespace qv::pmd3 {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Collects what the line handler sends and keeps the tail it carries from line to line. The
// function from emit() captures `this`, so a Seen must stay in place while that function is in
// use.
struct Seen {
  std::vector<std::pair<std::string, Json>> events;
  ErrorTail tail;
  EmitEvent emit() {
    return [this](std::string_view e, const Json& p) { events.emplace_back(std::string(e), p); };
  }
  void feed(std::string_view text) {
    // As the reader splits: at "\n" and "\r", blank lines dropped.
    std::size_t start = 0;
    // The loop runs one step past the end so that text without a final line break still gives its
    // last line. For "a\r\nb" the pieces are "a", an empty one that is dropped, and "b".
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
      std::string_view line = text.substr(start, i - start);
      if (line.find_first_not_of(" \t") != std::string_view::npos) handle_stderr_line(emit(), line, tail);
      start = i + 1;
    }
  }
};

// A null argument stands for a value the bar did not show; a clock at 0 seconds is a real value
// and stays 0.
Json progress(Json percent, Json eta, Json elapsed) {
  return Json{{"percent", percent}, {"eta_seconds", eta}, {"elapsed_seconds", elapsed}};
}

// Ends in a space and has no line break, so a test can add level and message, or glue the whole to
// the end of a redraw.
const std::string kLog = "2026-12-16 15:20:01 host pymobiledevice3.__main__[4242] ";

TEST(HandleStderrLine, SortsLinesIntoNotesProgressAndTheTail) {
  struct Case {
    std::string line;
    std::vector<std::pair<std::string, Json>> events;
    std::string tail;
  };
  const Json null;
  // In [00:12<00:15 the first clock is elapsed and the second remaining, giving 12 and 15.
  // 01:02:03 becomes 3600 + 120 + 3 = 3723. A remaining time of 00:00 or ? is sent as null, and
  // 150% is held at 100. Of the log lines, the ERROR one reaches the tail without its prefix,
  // while the INFO ones leave it empty.
  const std::vector<Case> cases = {
      {"Please ENTER the passcode", {{"backup-note", Json{{"message", kPasscodeNote}}}}, ""},
      {kLog + "WARNING Please enter the device passcode to continue the backup",
       {{"backup-note", Json{{"message", kPasscodeNote}}}}, ""},
      {"Passcode prompt dismissed", {{"backup-note", Json{{"message", ""}}}}, ""},
      {"passcode needed", {}, "passcode needed\n"},
      {" 45%|████▌     | 45/100 [00:12<00:15,  3.70it/s]", {{"backup-progress", progress(45.0, 15, 12)}}, ""},
      {"100%|██████████| 100/100 [01:02:03<00:00]", {{"backup-progress", progress(100.0, null, 3723)}}, ""},
      {" 45.5%|bar| no clocks", {{"backup-progress", progress(45.5, null, null)}}, ""},
      {"150%|bar| [x 00:01", {{"backup-progress", progress(100.0, null, null)}}, ""},
      {"  0%|          | 0/100 [00:00<?, ?it/s]", {{"backup-progress", progress(0.0, null, 0)}}, ""},
      {"%| no digits", {}, "%| no digits\n"},
      {"1.2.3%| two points", {}, "1.2.3%| two points\n"},
      {kLog + "INFO Device passcode prompt dismissed", {{"backup-note", Json{{"message", ""}}}}, ""},
      {kLog + "INFO starting backup", {}, ""},
      {kLog + "ERROR Device is not connected", {}, "Device is not connected\n"},
      {"/usr/lib/python3/urllib3/__init__.py:35: NotOpenSSLWarning: urllib3 v2 only supports OpenSSL",
       {}, ""},
      {"some plain line", {}, "some plain line\n"},
  };
  for (const auto& c : cases) {
    // A fresh Seen for each case, because the tail carries state between lines: an equal redraw is
    // not sent twice.
    Seen seen;
    handle_stderr_line(seen.emit(), c.line, seen.tail);
    EXPECT_EQ(seen.events, c.events) << c.line;
    EXPECT_EQ(seen.tail.text, c.tail) << c.line;
  }
}

// No line break separates "3.70it/s]" from the log prefix, so the handler has to find the border
// itself. The bar must still give its progress and the error must reach the tail without the bar,
// or the failure could not be classified.
TEST(HandleStderrLine, ALogLineGluedToTheLastRedrawIsItsOwnLine) {
  Seen seen;
  seen.feed("\r  0%|          | 0/100 [00:00<?, ?it/s]\r 45%|████▌     | 45.0/100 [00:12<00:15,  3.70it/s]" +
            kLog + "ERROR Not enough disk space\n");
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[1].second, progress(45.0, 15, 12));
  EXPECT_EQ(seen.tail.text, "Not enough disk space\n");
  BackupError e = classify_failure(seen.tail.text);
  EXPECT_EQ(e.kind, "DiskFull");
}

TEST(HandleStderrLine, TheTrustWaitShowsANoteUntilTheBarMoves) {
  Seen seen;
  seen.feed("2026-12-16 15:20:01 host pymobiledevice3.lockdown[7] INFO waiting user pairing dialog...\n"
            "\r  0%|          | 0/100 [00:00<?, ?it/s]\r  5%|▌         | 5/100 [00:01<00:19,  3.70it/s]");
  // The four events are the note, its clearing by an empty message, and one progress for each
  // redraw. The clearing comes before the first progress.
  ASSERT_EQ(seen.events.size(), 4u);
  EXPECT_EQ(seen.events[0], (std::pair<std::string, Json>{"backup-note", Json{{"message", kTrustNote}}}));
  EXPECT_EQ(seen.events[1], (std::pair<std::string, Json>{"backup-note", Json{{"message", ""}}}));
  EXPECT_EQ(seen.events[2].first, "backup-progress");
  EXPECT_EQ(seen.tail.text, "") << "the wait is no error: a later failure is not a trust failure";
}

// A traceback's shown source lines do not classify the failure; its exception line does.
// Many redraws glued in one line are walked in one pass: the work stays on one stack frame
// (a nested walk of this 512 KiB line overflows the small stack given here, in quadratic time).
TEST(HandleStderrLine, ALineOfManyGluedRedrawsIsWalkedOnce) {
  std::string line;
  for (int i = 0; i < (1 << 17); ++i) line += "1%|]";
  line += kLog + "ERROR Device is not connected";
  Seen seen;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The line holds 131,072 redraws and the stack 512 KiB, which is 4 bytes for each redraw, so a
  // stack frame per redraw cannot fit.
  pthread_attr_setstacksize(&attr, 512 << 10);
  pthread_t thread;
  // Captures locals by reference and is itself passed by address; this holds because the thread is
  // joined before the function ends.
  auto body = [&] { handle_stderr_line(seen.emit(), line, seen.tail); };
  using Body = decltype(body);
  // A thread's start routine is a plain function pointer, so a lambda without captures takes the
  // address of `body` and casts it back to call it.
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* b) -> void* { (*static_cast<Body*>(b))(); return nullptr; }, &body), 0);
  // Joining also makes the thread's writes to `seen` visible here, so the checks must come after
  // it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(seen.events, (std::vector<std::pair<std::string, Json>>{{"backup-progress", progress(1.0, nullptr, nullptr)}}))
      << "a redraw that shows the same values sends nothing again";
  EXPECT_EQ(seen.tail.text, "Device is not connected\n");
}

// A line past 64 KiB keeps its end, from a character start: a long redraw still gives progress.
TEST(LineSplitter, KeepsTheEndOfAnOverlongLine) {
  const std::string bar = " 45%|████▌     | 45/100 [00:12<00:15,  3.70it/s]";
  // From é to the end of the bar there are 2 + (limit - bar - 1) + bar = limit + 1 bytes. Keeping
  // the last `limit` bytes would start at the second byte of é, so that byte goes too and limit -
  // 1 bytes remain.
  std::string bytes = std::string(10 << 20, 'z') + "é" + std::string(LineSplitter::kLineLimit - bar.size() - 1, 'y') +
                      bar + "\nnext\n";
  LineSplitter splitter;
  std::vector<std::string> lines;
  // Pieces of 8,192 bytes spread the long line over more than a thousand calls, so the splitter
  // has to carry the unfinished line, and its limit, from one call to the next.
  for (std::size_t at = 0; at < bytes.size(); at += 8192)
    splitter.feed(std::string_view(bytes).substr(at, 8192), [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(LineSplitter::kLineLimit - bar.size() - 1, 'y') + bar)
      << "cut after the two bytes of é, not inside it";
  EXPECT_EQ(lines[1], "next");
  Seen seen;
  handle_stderr_line(seen.emit(), lines[0], seen.tail);
  EXPECT_EQ(seen.events, (std::vector<std::pair<std::string, Json>>{{"backup-progress", progress(45.0, 15, 12)}}));
}

// The no-snapshot note is sent once per run and taken away by the next progress.
TEST(HandleStderrLine, TheNoSnapshotNoteIsSentOnceAndClearedByProgress) {
  Seen seen;
  note_no_snapshot_tool(seen.emit(), seen.tail);
  seen.feed("\r  5%|▌         | 5/100 [00:01<00:19,  3.70it/s]\r");
  // Comes after the first note was cleared, so a check for a note still on show would not be
  // enough to keep this call silent.
  note_no_snapshot_tool(seen.emit(), seen.tail);
  seen.feed("\r  6%|▌         | 6/100 [00:02<00:18,  3.70it/s]\r");
  using Events = std::vector<std::pair<std::string, Json>>;
  // The second redraw sends only its progress: the note is already gone, so no second empty
  // message follows.
  EXPECT_EQ(seen.events, (Events{{"backup-note", Json{{"message", kNoSnapshotTool}}},
                                 {"backup-note", Json{{"message", ""}}},
                                 {"backup-progress", progress(5.0, 19, 1)},
                                 {"backup-progress", progress(6.0, 18, 2)}}));
}

TEST(HandleStderrLine, TracebacksGiveOnlyTheirExceptionLine) {
  struct Case {
    std::string output;
    std::string tail;
    std::string kind;
  };
  std::string bar(30, '-');
  // The first two tracebacks show source text with words of other classes, "ssl.SSLEOFError" and
  // "encrypted". The expected kinds, Connection and Unknown, hold only if those lines stay out of
  // the tail. The first is drawn as a box, the others are indented below a plain header.
  const std::vector<Case> cases = {
      {"\u256d" + bar + " Traceback (most recent call last) " + bar + "\u256e\n"
       "\u2502 /usr/lib/python3/pymobiledevice3/services/device_link.py:131 in dl_loop \u2502\n"
       "\u2502   except ssl.SSLEOFError:  # a shown source line                       \u2502\n"
       "\u2570" + bar + "\u256f\n"
       "ConnectionAbortedError: [Errno 53] Software caused connection abort\n",
       "ConnectionAbortedError: [Errno 53] Software caused connection abort\n", "Connection"},
      {"Traceback (most recent call last):\n"
       "  File \"/usr/lib/python3/pymobiledevice3/services/mobilebackup2.py\", line 260, in backup\n"
       "    # the manifest is encrypted with the backup password\n"
       "    await dl.dl_loop(progress_callback)\n"
       "    ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "pymobiledevice3.exceptions.PyMobileDevice3Exception: Device link error: busy\n",
       "pymobiledevice3.exceptions.PyMobileDevice3Exception: Device link error: busy\n", "Unknown"},
      {"Traceback (most recent call last):\n"
       "  File \"shutil.py\", line 2, in copy\n"
       "OSError: [Errno 28] No space left on device\n",
       "OSError: [Errno 28] No space left on device\n", "DiskFull"},
  };
  for (const auto& c : cases) {
    Seen seen;
    seen.feed(c.output);
    EXPECT_EQ(seen.tail.text, c.tail) << c.output;
    EXPECT_EQ(classify_failure(seen.tail.text).kind, c.kind) << c.output;
  }
}

TEST(ClassifyFailure, TheFirstMatchingClassWins) {
  // Order matters where a tail fits two classes: "trust" followed by "no space left" is DiskFull,
  // not NotTrusted. The word "locked" alone is not enough for DeviceLocked, as the lock_sync line
  // shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OSError: [Errno 28] No space left on device\n", "DiskFull"},
      {"trust\nno space left\n", "DiskFull"},
      {"Not enough disk space\n", "DiskFull"},
      {"ssl.SSLError: handshake failure\n", "SslHandshake"},
      {"the device is locked\n", "DeviceLocked"},
      {"Device is password protected. Please unlock and retry\n", "DeviceLocked"},
      {"locked by lock_sync\nconnection reset\n", "Connection"},
      {"User refused to trust this computer\n", "NotTrusted"},
      {"Encryption already on!\n", "Encrypted"},
      {"Device is not connected\n", "Connection"},
      {"Device not found: 0000\n", "Connection"},
  };
  for (const auto& [tail, kind] : cases) {
    BackupError e = classify_failure(tail);
    EXPECT_EQ(e.kind, kind) << tail;
    EXPECT_TRUE(e.retryable);
  }
  EXPECT_EQ(classify_failure("Disk Full").message,
            "There isn't enough free space to finish this backup. Plug in an external USB drive "
            "and choose it under Locations, or free up space on the current archive location, "
            "then try again.");
  // The message takes the last line that is not blank, with the spaces and the carriage return
  // around it removed.
  EXPECT_EQ(classify_failure("first\r\n  odd failure \r\n\n \n").message, "Backup failed: odd failure");
  EXPECT_EQ(classify_failure(kLog + "ERROR Something odd\n").message, "Backup failed: Something odd")
      << "the message without the log prefix";
  EXPECT_EQ(classify_failure("").message, "Backup failed.");
  // The size is divided by 1024 three times: 3,435,973,837 / 1,073,741,824 is 3.2, where powers of
  // 1000 would give 3.4.
  EXPECT_EQ(disk_full_suffix(3'435'973'837), " (3.2 GB was free when it failed.)");
  EXPECT_EQ(to_json(classify_failure("")).dump(),
            R"({"kind":"Unknown","message":"Backup failed.","retryable":true})");
}

TEST(ErrorTail, KeepsItsLast2000BytesPast4000AtACharacterStart) {
  // Appending adds a line feed even after an empty line, so 3,999 bytes become exactly 4,000.
  std::string tail(3999, 'a');
  append_to_tail(tail, "");
  EXPECT_EQ(tail.size(), 4000u) << "exactly 4,000 bytes stay whole";
  append_to_tail(tail, "\u00e9");  // 2 more bytes and a line feed: 4003
  EXPECT_EQ(tail.size(), 2000u);
  std::string multi;
  // 1,400 characters make 4,200 bytes, 4,201 with the line feed. The cut would fall at offset
  // 2,201 = 733 * 3 + 2, the last byte of a character, so the kept part starts at 2,202.
  for (int i = 0; i < 1400; ++i) multi += "\u20ac";  // 3 bytes each
  append_to_tail(multi, "");
  // 4201 bytes; the cut at 2,000 before the end falls inside a character: one byte later.
  EXPECT_EQ(multi.size(), 1999u);
  EXPECT_EQ(multi.substr(0, 3), "\u20ac");
}

TEST(ParseClock, MinutesSecondsAndHours) {
  EXPECT_EQ(parse_clock(" 00:12 "), 12u);
  EXPECT_EQ(parse_clock("1:02:03"), 3723u);
  EXPECT_EQ(parse_clock("?"), std::nullopt);
  EXPECT_EQ(parse_clock("12"), std::nullopt);
  EXPECT_EQ(parse_clock("1:2:3:4"), std::nullopt);
  EXPECT_EQ(parse_clock("00:00]"), std::nullopt);
  // The minutes are the largest 64-bit value and still fit; turning them into seconds is what
  // overflows, and that gives no value instead of a wrapped one.
  EXPECT_EQ(parse_clock("18446744073709551615:59"), std::nullopt) << "too long for 64 bits";
}

// The paths need not exist. Only an absolute path with a name below /Volumes gives a mount point
// of its own; the others give "/".
TEST(DestMountPoint, FromThePathAlone) {
  EXPECT_EQ(dest_mount_point("/Volumes/Backup Disk/Quillvault Backups"), "/Volumes/Backup Disk");
  EXPECT_EQ(dest_mount_point("/Volumes/Backup Disk"), "/Volumes/Backup Disk");
  EXPECT_EQ(dest_mount_point("/Volumes"), "/");
  EXPECT_EQ(dest_mount_point("/home/anna/Quillvault Backups"), "/");
  EXPECT_EQ(dest_mount_point("Volumes/x/y"), "/");
  // The limit is 5 * 1024 * 1024 * 1024 = 5,368,709,120 bytes, and exactly that much does not
  // count as low.
  EXPECT_FALSE(space_is_low(5'368'709'120));
  EXPECT_TRUE(space_is_low(5'368'709'119));
}

// Replaces the whole file and so gives it the current time; call set_mtime afterwards where the
// time matters.
void write_status(const fs::path& folder, const std::string& state) {
  test::write_file(folder / "Status.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                   "<key>SnapshotState</key><string>" + state + "</string></dict></plist>");
}

// Sets access and modification time alike. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void set_mtime(const fs::path& path, const timespec& t) {
  timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(BackupFinished, NeedsFreshNonEmptyFilesAndAFinishedState) {
  test::TempDir dir;
  const fs::path& f = dir.path();
  EXPECT_FALSE(has_incremental_metadata(f));
  test::write_file(f / "Manifest.plist", "x");
  test::write_file(f / "Manifest.db", "x");
  // The odd capitals show that the state is compared without regard to case.
  write_status(f, "FiNiShEd");
  EXPECT_TRUE(has_incremental_metadata(f));
  timespec start{1'800'000'000, 500};
  // One nanosecond before `start`, so a comparison in whole seconds would wrongly accept the file.
  timespec before{1'800'000'000, 499};
  set_mtime(f / "Manifest.db", start);
  set_mtime(f / "Status.plist", start);
  EXPECT_TRUE(backup_finished(f, start)) << "at the start time, to the nanosecond, counts";
  set_mtime(f / "Manifest.db", before);
  EXPECT_FALSE(backup_finished(f, start)) << "an older Manifest.db";
  test::write_file(f / "Manifest.db", "");
  // The time is made good again, so that only the missing content can cause the refusal.
  set_mtime(f / "Manifest.db", start);
  EXPECT_FALSE(backup_finished(f, start)) << "an empty Manifest.db";
  EXPECT_FALSE(has_incremental_metadata(f));
  // Manifest.db is put right before the state changes, so the next refusals come from Status.plist
  // alone.
  test::write_file(f / "Manifest.db", "x");
  set_mtime(f / "Manifest.db", start);
  write_status(f, "uploading");
  set_mtime(f / "Status.plist", start);
  EXPECT_FALSE(backup_finished(f, start));
  // A status file that cannot be parsed counts as not finished, even with a fresh time.
  test::write_file(f / "Status.plist", "not a plist");
  set_mtime(f / "Status.plist", start);
  EXPECT_FALSE(backup_finished(f, start));
}

}  // namespace
}  // namespace qv::pmd3
