// The backup run. Beside the run's own thread: the reader of the engine's error output (a
// thread the run stops and joins, quickly: it waits on the pipe and a wake-up) and the space
// watchdog (a task the run tells to stop and never waits for, so a thinning request runs on).
#include "pmd3/backup_run.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include "backup/open_device.h"
#include "platform/local_snapshots.h"
#include "platform/system_tools.h"
#include "settings/default_root.h"
#include "settings/locations.h"
#include "util/files.h"
#include "util/plist.h"
#include "util/process.h"
#include "util/unicode.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace qv::pmd3 {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kFirstBackupMargin = 2'147'483'648;
constexpr milliseconds kDiskUsageLimit{8000};
// How long the reader may go on after the engine's end to reach the end of its output (a
// descendant outside its process group may hold the pipe open).
constexpr milliseconds kDrainLimit{2000};
constexpr const char* kNotInstalled =
    "The backup engine (pymobiledevice3) isn't available. Install it, or set QUILLVAULT_PMD3 to "
    "its path, then try again.";

std::string text_of(const fs::path& path) { return util::from_utf8_lossy(path.native()); }

bool at_or_after(const timespec& t, const timespec& start) {
  return t.tv_sec > start.tv_sec || (t.tv_sec == start.tv_sec && t.tv_nsec >= start.tv_nsec);
}

// Exists (links followed), not empty, and modified at or after `start`.
bool fresh(const fs::path& path, const timespec& start) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 && at_or_after(st.st_mtim, start);
}

// The file times' own clock: the kernel stamps files from the coarse clock, which may lag the
// precise one by a tick, so a file written just after the start must not look older.
timespec now_for_file_times() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}

BackupError error(std::string kind, std::string message, bool retryable = true) {
  return {std::move(kind), std::move(message), retryable};
}

// ---- the reader of the engine's error output ----

// What the run's threads share of the engine's error output and the notes, under one lock.
struct RunOutput {
  std::mutex mutex;
  ErrorTail tail;
  bool error_logged = false;  // the engine logs most failures as an ERROR line and exits 0
};

void note_no_snapshot_tool(RunOutput& output, const EmitEvent& emit) {
  std::lock_guard lock(output.mutex);
  note_no_snapshot_tool(emit, output.tail);
}

class StderrReader {
 public:
  StderrReader(util::UniqueFd pipe, EmitEvent emit, std::shared_ptr<RunOutput> output)
      : pipe_(std::move(pipe)), emit_(std::move(emit)), output_(std::move(output)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::jthread([this] { loop(); });
  }
  ~StderrReader() { abort(); }

  // Stops at once; what is still in the pipe is dropped.
  void abort() { stop(Mode::Abort); }
  // Reads on to the end of the output, for at most kDrainLimit.
  void drain() { stop(Mode::Drain); }

  std::string tail() {
    std::lock_guard lock(output_->mutex);
    return output_->tail.text;
  }
  bool error_logged() {
    std::lock_guard lock(output_->mutex);
    return output_->error_logged;
  }

 private:
  enum class Mode { Read, Abort, Drain };

  void stop(Mode mode) {
    if (!thread_.joinable()) return;
    mode_.store(mode);
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  void loop() {
    std::optional<Clock::time_point> deadline;
    char buffer[8192];
    for (;;) {
      Mode mode = mode_.load();
      if (mode == Mode::Abort) return;
      if (mode == Mode::Drain && !deadline) deadline = Clock::now() + kDrainLimit;
      int wait = -1;
      if (deadline) {
        auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return;
        wait = static_cast<int>(left);
      }
      pollfd fds[2] = {{pipe_.get(), POLLIN, 0}, {deadline ? -1 : wake_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      if (fds[1].revents) {
        std::uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        continue;
      }
      if (!fds[0].revents) continue;
      ssize_t n = ::read(pipe_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the end, or a read error; an unended last line is dropped
      lines_.feed(std::string_view(buffer, static_cast<std::size_t>(n)),
                  [this](std::string_view line) { take(line); });
    }
  }

  void take(std::string_view line) {
    std::string text = util::from_utf8_lossy(line);
    std::lock_guard lock(output_->mutex);
    if (!output_->error_logged) {
      // The parsed fields point into the trimmed text: it must outlive them.
      std::string trimmed = util::trim(text);
      if (auto log = parse_log_line(trimmed))
        output_->error_logged = log->level == "ERROR" || log->level == "CRITICAL";
    }
    handle_stderr_line(emit_, text, output_->tail);
  }

  util::UniqueFd pipe_;
  EmitEvent emit_;
  std::shared_ptr<RunOutput> output_;
  util::UniqueFd wake_;
  std::atomic<Mode> mode_{Mode::Read};
  LineSplitter lines_;
  std::jthread thread_;  // last: started after everything it uses
};

// ---- the space watchdog ----

struct WatchdogStop {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

void watchdog(fs::path root, std::shared_ptr<WatchdogStop> stop, milliseconds round,
              EmitEvent emit, std::shared_ptr<RunOutput> output) {
  std::string mount = dest_mount_point(root);
  for (;;) {
    {
      std::unique_lock lock(stop->mutex);
      if (stop->wake.wait_for(lock, round, [&] { return stop->stop; })) return;
    }
    auto available = platform::available_bytes(root.string());
    if (!available || !space_is_low(*available)) continue;
    if (thin_local_snapshots(mount, kWatchdogThin)) continue;
    {
      std::lock_guard lock(stop->mutex);
      if (stop->stop) return;  // the run has ended meanwhile
    }
    note_no_snapshot_tool(*output, emit);
  }
}

// ---- the wait ----

struct Completed {
  bool success;
  bool noticed_finished = false;  // the 3-second look found a finished backup
};
struct WaitFailed {
  std::string text;
};
struct Cancelled {};
using EngineOutcome = std::variant<Completed, WaitFailed, Cancelled>;

EngineOutcome wait_for_engine(process::Running& engine, CancelSignal& signal,
                              const fs::path& folder, const timespec& start,
                              milliseconds finish_check) {
  for (;;) {
    pollfd fds[2] = {{engine.pidfd(), POLLIN, 0}, {signal.fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(finish_check.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return WaitFailed{"Backup process error: " + util::os_error_text(errno)};
    if (fds[0].revents) {
      if (auto status = engine.ended()) return Completed{status->succeeded()};
      continue;
    }
    if (fds[1].revents && signal.consume()) {
      engine.kill_group();
      return Cancelled{};
    }
    if (ready == 0 && backup_finished(folder, start)) {
      engine.kill_group();
      return Completed{true, true};
    }
  }
}

// Whether the folder holds no entry (or does not exist).
bool empty_or_missing(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return true;
  fs::directory_iterator it(folder, ec);
  return !ec && it == fs::directory_iterator();
}

// Step 5: room for a first backup, when the volume has less than the device uses. A cancel
// stops the device's queries.
void make_room(const RunServices& services, const fs::path& root, const std::string& udid,
               CancelSignal& signal, RunOutput& output) {
  std::uint64_t available = platform::available_bytes(root.string()).value_or(UINT64_MAX);
  auto capacity = disk_usage_key(udid, "TotalDataCapacity", services.timing, signal.fd());
  if (!capacity || signal.pending()) return;
  auto free_on_device = disk_usage_key(udid, "TotalDataAvailable", services.timing, signal.fd());
  if (!free_on_device || signal.pending()) return;
  std::uint64_t used = *capacity > *free_on_device ? *capacity - *free_on_device : 0;
  if (available >= used) return;
  std::uint64_t amount = used - available;
  amount = amount > UINT64_MAX - kFirstBackupMargin ? UINT64_MAX : amount + kFirstBackupMargin;
  if (!thin_local_snapshots(dest_mount_point(root), amount)) note_no_snapshot_tool(output, services.emit);
}

Result<BackupResult, BackupError> finish_success(const RunServices& services, const fs::path& root,
                                                 const fs::path& live, const std::string& udid,
                                                 const std::string& tail) {
  // A backup the engine finished despite an error it logged: the error stays as a note.
  std::string logged = last_error_line(tail, [](std::string_view) { return false; }, "");
  if (!logged.empty()) services.emit("backup-note", json::Json{{"message", logged}});
  backup::invalidate_live_backup_cache(services.keys, udid);
  services.emit("backup-phase", json::Json("archiving"));
  auto keys = backup::cached_keys(services.keys, live, udid);
  auto snapshot = services.snapshot(live, root / "archives" / udid, udid, keys);
  if (!snapshot) return fail(error("Unknown", snapshot.error()));
  BackupResult result{text_of(live), udid, std::nullopt, std::nullopt};
  if (*snapshot) result.archive = std::move(snapshot->value());
  else result.archive_error = snapshot->error();
  return result;
}

// Why a run cannot go on in the location `root` that was resolved for `udid` and is gone now:
// what resolving it again says.
std::string location_gone(const std::string& udid, const fs::path& root) {
  auto again = settings::default_root_for(udid);
  return again ? settings::location_unavailable(text_of(root)) : again.error();
}

}  // namespace

json::Json to_json(const BackupResult& r) {
  json::Json out = json::Json::object();
  out["backup_path"] = r.backup_path;
  out["udid"] = r.udid;
  out["archive"] = r.archive ? backup::archive::to_json(*r.archive) : json::Json();
  out["archive_error"] = json::nullable(r.archive_error);
  return out;
}

Result<BackupResult, BackupError> run_backup(const RunServices& services, const std::string& udid) {
  if (auto valid = check_udid(udid); !valid) return fail(error("Unknown", valid.error()));
  auto registered = services.control.begin(udid);
  if (!registered) return fail(error("Unknown", registered.error()));
  auto run = std::move(registered).value();
  CancelSignal& signal = run->signal();  // in place from here: a cancel counts in every phase

  auto root = settings::default_root_for(udid);
  if (!root) return fail(error("Unknown", root.error()));
  fs::path live = *root / udid;
  // Only a folder this run made, or found empty, is ever removed after a failure, and never
  // one that holds a finished backup.
  bool ours = empty_or_missing(live);
  bool first_backup = false;
  std::error_code ignored;
  auto give_up = [&](BackupError failure) -> Result<BackupResult, BackupError> {
    if (first_backup && ours && !backup_finished(live, timespec{})) fs::remove_all(live, ignored);
    return fail(std::move(failure));
  };
  auto cancelled = [] { return error("Cancelled", "Backup cancelled."); };

  // Made in the location as just resolved, one level below it: a drive unplugged since then is
  // not made anew on the disk beneath its mount point.
  auto location = util::open_folder(*root);
  if (!location) return fail(error("Unknown", location_gone(udid, *root)));
  (void)util::make_dirs_beneath(location->get(), udid, 0777);  // the engine reports what is amiss
  (void)platform::exclude_from_system_backups(text_of(live));  // neither outcome matters
  first_backup = !has_incremental_metadata(live);
  auto output = std::make_shared<RunOutput>();
  if (first_backup && !signal.pending()) make_room(services, *root, udid, signal, *output);
  if (signal.consume()) return give_up(cancelled());

  process::Command command(pmd3_binary(), {"backup2", "backup", root->string()});
  command.env = {{"PYMOBILEDEVICE3_UDID", udid}};
  command.discard_stdout = true;  // the run reads nothing there; a pipe could fill and stall it
  auto started = process::Running::start(command);
  if (!started) {
    if (started.error().os_error == ENOENT) return give_up(error("NotInstalled", kNotInstalled, false));
    NotStarted failed{started.error().text, started.error().os_error};
    return give_up(error("Unknown", "Couldn't start pymobiledevice3: " + failed.text()));
  }
  process::Running engine = std::move(started).value();
  StderrReader reader(std::move(engine.stderr_pipe()), services.emit, output);
  auto stop_watchdog = std::make_shared<WatchdogStop>();
  services.start_task([root = *root, stop_watchdog, round = services.watchdog_round,
                       emit = services.emit, output] { watchdog(root, stop_watchdog, round, emit, output); });
  timespec start = now_for_file_times();

  EngineOutcome outcome = wait_for_engine(engine, signal, live, start, services.finish_check);

  auto* completed = std::get_if<Completed>(&outcome);
  if (completed) {
    // Nothing of the engine's group may outlive it; then its last lines are read to the end.
    engine.kill_group();
    reader.drain();
  } else {
    reader.abort();
  }
  run->disarm();
  {
    std::lock_guard lock(stop_watchdog->mutex);
    stop_watchdog->stop = true;
  }
  stop_watchdog->wake.notify_all();
  engine.kill_group();
  (void)engine.wait();

  // A finished backup in the folder is success however and whenever the engine ended; else an
  // exit 0 after an ERROR line is a refusal ("Not enough disk space"), not a backup.
  bool succeeded = completed && (completed->noticed_finished || backup_finished(live, start) ||
                                 (completed->success && !reader.error_logged() &&
                                  fresh(live / "Manifest.db", start)));
  if (succeeded) return finish_success(services, *root, live, udid, reader.tail());

  if (std::holds_alternative<Cancelled>(outcome)) return give_up(cancelled());
  if (auto* failed = std::get_if<WaitFailed>(&outcome)) return give_up(error("Unknown", failed->text));
  BackupError classified = classify_failure(reader.tail());
  if (classified.kind == "DiskFull") {
    if (auto available = platform::available_bytes(root->string()))
      classified.message += disk_full_suffix(*available);
  }
  return give_up(std::move(classified));
}

bool has_incremental_metadata(const fs::path& folder) {
  for (const char* name : {"Manifest.plist", "Manifest.db", "Status.plist"}) {
    struct stat st;
    if (::stat((folder / name).c_str(), &st) != 0 || st.st_size <= 0) return false;
  }
  return true;
}

bool backup_finished(const fs::path& folder, const timespec& start) {
  if (!fresh(folder / "Manifest.db", start) || !fresh(folder / "Status.plist", start)) return false;
  auto status = plist::read_file(folder / "Status.plist");
  if (!status) return false;
  auto state = status->root().find("SnapshotState").string();
  if (!state || state->size() != 8) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    char c = (*state)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "finished"[i]) return false;
  }
  return true;
}

std::string dest_mount_point(const fs::path& path) {
  fs::path head;
  int taken = 0;
  for (const auto& part : path) {
    if (taken++ == 3) break;
    head /= part;
  }
  std::string text = text_of(head);
  if (text.size() > 8 && text.starts_with("/Volumes/")) return text;
  return "/";
}

bool thin_local_snapshots(const std::string& mount_point, std::uint64_t bytes) {
  return platform::thin_local_snapshots(mount_point, bytes) == platform::ToolRun::Ran;
}

bool space_is_low(std::uint64_t available_bytes) { return available_bytes < kLowSpace; }

std::optional<std::uint64_t> disk_usage_key(const std::string& udid, const std::string& key,
                                            const Timing& timing, int cancel_fd) {
  if (!check_udid(udid)) return std::nullopt;
  auto hold = LOCKDOWN_GATE.acquire();
  QueryOutcome outcome = run_short_query(
      {"lockdown", "get", "--udid", udid, "--domain", "com.apple.disk_usage", "--key", key},
      timing.limit(kDiskUsageLimit), true, {}, cancel_fd);  // a hung device's engine is not left
  auto* exited = std::get_if<Exited>(&outcome);
  if (!exited || !exited->success()) return std::nullopt;
  return last_number_line(util::from_utf8_lossy(exited->out));
}

json::Json to_json(const BackupSpaceEstimate& e) {
  return json::Json{{"device_used_bytes", e.device_used_bytes},
                    {"free_bytes", e.free_bytes},
                    {"first_backup", e.first_backup}};
}

std::optional<BackupSpaceEstimate> estimate_backup_space(const std::string& udid,
                                                         const Timing& timing) {
  if (!check_udid(udid)) return std::nullopt;
  auto root = settings::default_root_for(udid);
  if (!root) return std::nullopt;
  auto capacity = disk_usage_key(udid, "TotalDataCapacity", timing);
  auto available = disk_usage_key(udid, "TotalDataAvailable", timing);
  if (!capacity || !available) return std::nullopt;
  auto free = settings::free_space(root->string());
  if (!free) return std::nullopt;
  BackupSpaceEstimate estimate;
  estimate.device_used_bytes = *capacity > *available ? *capacity - *available : 0;
  estimate.free_bytes = *free;
  std::error_code ec;
  fs::path folder = *root / udid;
  if (!fs::is_directory(folder, ec)) {
    estimate.first_backup = true;
  } else {
    fs::directory_iterator it(folder, ec);
    estimate.first_backup = ec || it == fs::directory_iterator();
  }
  return estimate;
}

}  // namespace qv::pmd3
