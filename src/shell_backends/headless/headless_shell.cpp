// The headless shell for qv-dev and tests: windows as records, dialogs answered from a queue,
// opener calls logged, a main-thread queue run on demand.
#include "shell_backends/headless/headless_shell.h"

namespace qv::shell {

// Stands in for a real shell by keeping everything in memory. Jobs may be posted from other
// threads: posting fills queue_ or timers_ under queue_mutex_ and wakes run_until, which moves due
// timers behind the waiting jobs and runs them one by one. Events go straight to the sink under a
// lock of their own. Windows, dialog answers and logs have no lock, so they belong to the main
// thread. Dialogs call their callback before they return.
HeadlessShell::HeadlessShell(EventSink on_event)
    : main_thread_(std::this_thread::get_id()), on_event_(std::move(on_event)) {}

// The sink runs with event_mutex_ held, so it must not call emit itself: the mutex is not
// recursive. Without a sink the event is dropped and still counts as sent.
Status<> HeadlessShell::emit(std::string_view event, const json::Json& payload) {
  std::lock_guard lock(event_mutex_);
  if (on_event_) on_event_(event, payload);
  return ok();
}

void HeadlessShell::post_to_main(std::function<void()> job) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(job));
  }
  queue_cv_.notify_one();
}

bool HeadlessShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void HeadlessShell::post_after(std::chrono::milliseconds delay, std::function<void()> job) {
  auto due = std::chrono::steady_clock::now() + delay;
  {
    std::lock_guard lock(queue_mutex_);
    timers_.emplace(due, std::move(job));
  }
  // The new timer may be due before the one run_until sleeps for: with a sleep of 500 ms under
  // way, a 50 ms timer has to wake it to be on time.
  queue_cv_.notify_one();
}

// Due timers join the queue in the order they fall due (equal instants in the order posted).
void HeadlessShell::queue_due_timers() {
  auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    queue_.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
}

// done() is asked before each job, the first included, and without the lock. A condition that
// another thread makes true is noticed only once a further job has run, so that thread should post
// one.
void HeadlessShell::run_until(const std::function<bool()>& done) {
  while (!done()) {
    std::function<void()> job;
    {
      std::unique_lock lock(queue_mutex_);
      // Looks at timers and queue afresh after every wake-up, since a wake-up may be spurious or
      // come from a timer that is not yet due.
      for (queue_due_timers(); queue_.empty(); queue_due_timers()) {
        if (timers_.empty())
          queue_cv_.wait(lock);
        else
          queue_cv_.wait_until(lock, timers_.begin()->first);
      }
      // Taken out under the lock but run after its release, so a job can post further jobs without
      // deadlock.
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

Status<> HeadlessShell::with_web_view(std::string_view, std::function<void(WebViewHandle)>) {
  return fail("a headless shell has no web view");
}

bool HeadlessShell::has_window(std::string_view label) const { return windows_.count(label) > 0; }

Status<> HeadlessShell::show_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found");
  it->second.visible = true;
  return ok();
}

Status<> HeadlessShell::focus_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found");
  ++it->second.focused;
  return ok();
}

// Erases the record, so showing or focusing this label fails until add_window brings it back.
Status<> HeadlessShell::close_window(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found");
  windows_.erase(it);
  return ok();
}

std::optional<json::Json> HeadlessShell::next_answer() {
  if (dialog_answers_.empty()) return std::nullopt;
  json::Json a = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  return a;
}

void HeadlessShell::message_dialog(const MessageDialog&, std::function<void()> done) {
  // Uses up an answer even though a message needs none. With only `true` queued, a message
  // followed by a confirm leaves the confirm without an answer, which reads as false.
  next_answer();
  done();
}

void HeadlessShell::confirm_dialog(const ConfirmDialog&, std::function<void(bool)> done) {
  auto a = next_answer();
  // An answer of another type counts as a refusal, like a missing one.
  done(a && a->is_boolean() && a->get<bool>());
}

void HeadlessShell::open_dialog(const OpenDialog& d,
                                std::function<void(std::optional<std::string>)> done) {
  dialog_log_.push_back("open " + d.title.value_or(""));
  auto a = next_answer();
  done(a && a->is_string() ? std::optional(a->get<std::string>()) : std::nullopt);
}

void HeadlessShell::save_dialog(const SaveDialog&,
                                std::function<void(std::optional<std::string>)> done) {
  auto a = next_answer();
  done(a && a->is_string() ? std::optional(a->get<std::string>()) : std::nullopt);
}

Status<> HeadlessShell::open_url(const std::string& url) {
  opener_log_.push_back("open_url " + url);
  return ok();
}

Status<> HeadlessShell::reveal_item(const std::filesystem::path& path) {
  opener_log_.push_back("reveal " + path.string());
  return ok();
}

Status<> HeadlessShell::open_emoji_picker() {
  opener_log_.push_back("emoji");
  return ok();
}

Result<std::filesystem::path> HeadlessShell::resource_dir() const {
  return fail("a headless shell has no resource folder");
}

// Adding a label again replaces its record and sets the focus count back to 0.
void HeadlessShell::add_window(std::string label, bool visible) {
  windows_.insert_or_assign(std::move(label), Window{visible, 0});
}

bool HeadlessShell::window_visible(std::string_view label) const {
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

int HeadlessShell::focus_count(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? 0 : it->second.focused;
}

void HeadlessShell::queue_dialog_answer(json::Json answer) {
  dialog_answers_.push_back(std::move(answer));
}

}  // namespace qv::shell
