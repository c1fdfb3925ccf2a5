// The waits of the two print commands: a small channel that the main-thread step answers
// through, the single-flight flag of PDF export, and the poll of the PDF file.
#include "export/print.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "platform/temp_root.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace qv::export_ {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kInProgress = "A PDF export is already in progress. Give it a moment.";
constexpr std::string_view kNeverStarted =
    "The PDF never started writing. Try Print and Save as PDF instead.";
constexpr std::string_view kStalled =
    "The PDF stopped writing before it finished. Try Print and Save as PDF instead.";

std::atomic<bool> pdf_export_running{false};

// What the main-thread step reports: its start, then perhaps the job's end. A side whose last
// callback is destroyed unsent counts as closed.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status<>> started;
  std::optional<Status<>> finished;
  bool started_closed = false;

  void set(std::optional<Status<>> Channel::*slot, Status<> value) {
    std::lock_guard lock(mutex);
    if (!(this->*slot)) this->*slot = std::move(value);
    changed.notify_all();
  }
  void close_started() {
    std::lock_guard lock(mutex);
    started_closed = true;
    changed.notify_all();
  }
};

// One sending end; the callbacks share it, so the last copy's destruction closes it.
class Sender {
 public:
  Sender(std::shared_ptr<Channel> channel, std::optional<Status<>> Channel::*slot)
      : channel_(std::move(channel)), slot_(slot) {}
  ~Sender() {
    if (!sent_ && slot_ == &Channel::started) channel_->close_started();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  void send(Status<> value) {
    sent_ = true;
    channel_->set(slot_, std::move(value));
  }

 private:
  std::shared_ptr<Channel> channel_;
  std::optional<Status<>> Channel::*slot_;
  bool sent_ = false;
};

std::function<void(Status<>)> sending_end(const std::shared_ptr<Channel>& channel,
                                          std::optional<Status<>> Channel::*slot) {
  auto sender = std::make_shared<Sender>(channel, slot);
  return [sender](Status<> value) { sender->send(std::move(value)); };
}

// Schedules the step and waits for its start; no value once it has started.
std::optional<Status<>> start_step(const SchedulePrint& schedule,
                                   std::optional<std::string> save_path,
                                   const std::shared_ptr<Channel>& channel,
                                   std::string_view interrupted) {
  auto scheduled = schedule(std::move(save_path), sending_end(channel, &Channel::started),
                            sending_end(channel, &Channel::finished));
  if (!scheduled) return scheduled;
  std::unique_lock lock(channel->mutex);
  channel->changed.wait(lock, [&] { return channel->started || channel->started_closed; });
  if (!channel->started) return Status<>(fail(std::string(interrupted)));
  if (!*channel->started) return *channel->started;
  return std::nullopt;
}

// What a file's metadata says of its identity: a replacement or any write changes it.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileState& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

std::optional<FileState> file_state(const std::string& path) {
  struct ::stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileState{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The size that the poll sees: 0 for a missing file and for the very file that stood there
// before the export began.
off_t written_size(const std::string& path, const std::optional<FileState>& before) {
  auto now = file_state(path);
  if (!now || (before && *now == *before)) return 0;
  return now->size;
}

// Clears the flag on every way out of an export that claimed it.
struct FlagClaim {
  ~FlagClaim() { pdf_export_running.store(false, std::memory_order_release); }
};

Status<> wait_for_pdf(const std::string& path, const std::optional<FileState>& before,
                      Channel& channel, const PdfWait& wait) {
  const auto start = Clock::now();
  off_t last_size = 0;
  auto last_change = start;
  bool finished_seen = false;
  for (;;) {
    {
      std::unique_lock lock(channel.mutex);
      // Woken early by the job's end; after it, plain polling.
      channel.changed.wait_for(lock, wait.poll,
                               [&] { return !finished_seen && channel.finished.has_value(); });
      if (!finished_seen && channel.finished) {
        finished_seen = true;
        if (!*channel.finished) return fail("PDF export failed: " + channel.finished->error());
      }
    }
    const auto now = Clock::now();
    off_t size = written_size(path, before);
    if (finished_seen && size > 0 && pdf_has_trailer(path)) return ok();
    if (size != last_size) {
      last_size = size;
      last_change = now;
      continue;
    }
    if (size == 0) {
      if (now - start > wait.never_started) return fail(std::string(kNeverStarted));
      continue;
    }
    if (now - last_change >= wait.steady && pdf_has_trailer(path)) return ok();
    if (now - last_change > wait.stalled) return fail(std::string(kStalled));
  }
}

}  // namespace

void guard_print_start(std::string_view failure_prefix, const PrintStarted& started,
                       const std::function<void()>& start) {
  std::string reason;
  try {
    start();
    return;
  } catch (const std::exception& e) {
    reason = *e.what() ? e.what() : "unknown exception";
  } catch (...) {
    reason = "unknown exception";
  }
  started(fail(std::string(failure_prefix) + reason));
}

Status<> print_page(const SchedulePrint& schedule) {
  auto channel = std::make_shared<Channel>();
  if (auto failed = start_step(schedule, std::nullopt, channel, "Printing was interrupted."))
    return *failed;
  return ok();
}

Status<> export_pdf(const std::string& path, const SchedulePrint& schedule, const PdfWait& wait) {
  if (pdf_export_running.exchange(true, std::memory_order_acq_rel))
    return fail(std::string(kInProgress));
  FlagClaim claim;
  // The job prints into a private file; the finished PDF is then copied into the user's folder
  // unnamed until complete, so a kill while printing leaves nothing there.
  auto staged = platform::create_private_file(
      std::string(platform::kPdfFilePrefix) + std::to_string(::getpid()), ".pdf");
  if (!staged) return fail("PDF export failed: " + staged.error());
  staged->fd.reset();
  struct Removed {
    std::string path;
    ~Removed() { ::unlink(path.c_str()); }
  } job_file{staged->path.string()};
  const auto before = file_state(job_file.path);
  auto channel = std::make_shared<Channel>();
  if (auto failed = start_step(schedule, job_file.path, channel, "PDF export was interrupted."))
    return *failed;
  QV_TRY(wait_for_pdf(job_file.path, before, *channel, wait));
  // The printer's own mode for its file.
  struct ::stat st{};
  mode_t mode = ::stat(job_file.path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  auto published = util::copy_file_atomic(job_file.path, path, mode, util::Staging::Unnamed);
  if (!published) return fail("PDF export failed: " + published.error());
  return ok();
}

bool pdf_has_trailer(const std::filesystem::path& path) {
  struct ::stat st{};
  auto fd = util::open_regular_file(path, &st);
  if (!fd) return false;
  util::UniqueFd file(*fd);
  off_t tail = std::min<off_t>(64, st.st_size);
  std::string bytes(static_cast<std::size_t>(tail), '\0');
  ssize_t n = ::pread(file.get(), bytes.data(), bytes.size(), st.st_size - tail);
  if (n < 0) return false;
  bytes.resize(static_cast<std::size_t>(n));
  // ASCII survives the lossy UTF-8 reading unchanged, so the bytes are searched as they are.
  return bytes.find("%%EOF") != std::string::npos;
}

}  // namespace qv::export_
