// A shell without windows on screen: the thread that constructs it is the main thread, and it
// runs posted and timed jobs when asked to. Windows are labels with a visibility and no web
// view; dialogs are answered from a queue; opener calls are logged. qv-dev and the tests drive
// the dispatcher through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace qv::shell {

class HeadlessShell : public Shell {
 public:
  // on_event receives every emitted event, serialised (never two calls at once).
  using EventSink = std::function<void(std::string_view event, const json::Json& payload)>;
  explicit HeadlessShell(EventSink on_event = {});

  Status<> emit(std::string_view event, const json::Json& payload) override;
  void post_to_main(std::function<void()> job) override;
  bool is_main_thread() const override;
  // Timed jobs join the queue when due, while run_until runs it.
  void post_after(std::chrono::milliseconds delay, std::function<void()> job) override;
  // Always fails: there is no web view here.
  Status<> with_web_view(std::string_view label, std::function<void(WebViewHandle)> job) override;

  bool has_window(std::string_view label) const override;
  Status<> show_window(std::string_view label) override;
  Status<> focus_window(std::string_view label) override;
  Status<> close_window(std::string_view label) override;

  // Each dialog takes the next answer: ignored for a message, a boolean for a confirm, a string
  // or null for the file dialogs. An empty queue answers as a cancel.
  void message_dialog(const MessageDialog& d, std::function<void()> done) override;
  void confirm_dialog(const ConfirmDialog& d, std::function<void(bool)> done) override;
  void open_dialog(const OpenDialog& d,
                   std::function<void(std::optional<std::string>)> done) override;
  void save_dialog(const SaveDialog& d,
                   std::function<void(std::optional<std::string>)> done) override;

  Status<> open_url(const std::string& url) override;
  Status<> reveal_item(const std::filesystem::path& path) override;
  Status<> open_emoji_picker() override;
  Result<std::filesystem::path> resource_dir() const override;

  // Runs posted jobs, and timed jobs as they fall due, on the calling (main) thread until
  // done() is true after a job.
  void run_until(const std::function<bool()>& done);

  // ---- For drivers and tests; main thread. ----
  void add_window(std::string label, bool visible);
  bool window_visible(std::string_view label) const;
  int focus_count(std::string_view label) const;
  void queue_dialog_answer(json::Json answer);
  // "open_url URL", "reveal PATH", "emoji" in call order.
  const std::vector<std::string>& opener_log() const { return opener_log_; }
  // "open TITLE" for each open dialog shown ("open " without a title), in call order.
  const std::vector<std::string>& dialog_log() const { return dialog_log_; }

 private:
  std::optional<json::Json> next_answer();
  void queue_due_timers();  // queue_mutex_ held

  struct Window {
    bool visible = false;
    int focused = 0;
  };
  std::thread::id main_thread_;
  EventSink on_event_;
  std::mutex event_mutex_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  std::map<std::string, Window, std::less<>> windows_;
  std::deque<json::Json> dialog_answers_;
  std::vector<std::string> opener_log_;
  std::vector<std::string> dialog_log_;
};

}  // namespace qv::shell
