// The seam between the backend and a window system. The GTK/WebKitGTK shell implements it for
// the application, the headless shell for qv-dev and tests; nothing else talks to the windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/asset_scope.h"
#include "util/json.h"
#include "util/result.h"

namespace qv::shell {

// The asset scope lives below the domain modules, which widen it; the shell serves by it.
using AssetScope = platform::AssetScope;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSplashWindow = "splashscreen";

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct MessageDialog {
  std::string text;
  std::string title;
  std::string kind;                     // "", "warning" or "error"
  std::optional<std::string> ok_label;  // the single button's label
};

// With either label set the dialog has exactly these two buttons; with neither, the toolkit's
// own Yes/No pair.
struct ConfirmDialog {
  std::string text;
  std::string title;
  std::string kind;
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
};

struct OpenDialog {
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> title;  // the toolkit's own title without one
};

struct SaveDialog {
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

// A window's web view, opaque outside the backend that made it (the GTK backend reads it as
// its WebKitWebView). Valid only inside the job it is handed to, on the main thread.
class WebViewHandle {
 public:
  WebViewHandle() = default;
  explicit WebViewHandle(void* native) : native_(native) {}
  explicit operator bool() const { return native_ != nullptr; }
  void* native() const { return native_; }

 private:
  void* native_ = nullptr;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event with a JSON payload to every window of the interface that listens to it, in
  // the order of the calls; callable from any thread. A failure to deliver is returned.
  virtual Status<> emit(std::string_view event, const json::Json& payload) = 0;

  // Runs the job on the main thread: at once when called there, else posted to the event loop.
  void run_on_main(std::function<void()> job) {
    if (is_main_thread())
      job();
    else
      post_to_main(std::move(job));
  }

  // Queues the job on the main thread's event loop, also when called from the main thread.
  // A job queued or posted when the event loop has ended never runs and is dropped.
  virtual void post_to_main(std::function<void()> job) = 0;

  virtual bool is_main_thread() const = 0;

  // Queues the job on the main thread's event loop once `delay` has passed, never earlier;
  // callable from any thread. A job still waiting when the event loop ends never runs and is
  // destroyed with the shell.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> job) = 0;

  // Runs the job on the main thread with the web view of the window `label`: at once when
  // called there, else posted. On success the job runs exactly once unless the event loop ends
  // first; its handle is null when the window closed before the job ran. Fails, without
  // running the job, when the shell has no web views or (on the main thread) no such window.
  virtual Status<> with_web_view(std::string_view label,
                                 std::function<void(WebViewHandle)> job) = 0;

  // Starts the print operation of a web view handed to a with_web_view job; main thread. With a
  // save path the page goes straight into that PDF file, without a dialog; without one the print
  // dialog opens once this has returned. `started` runs once: under way, or why not ("The window
  // isn't ready to print." for a null handle). After a successful start `finished` runs at most
  // once, when the print job has ended: success or its failure text. A shell without web views
  // never starts one.
  virtual void run_print_operation(WebViewHandle view, const std::optional<std::string>& save_path,
                                   std::function<void(Status<>)> started,
                                   std::function<void(Status<>)> finished) {
    (void)view, (void)save_path, (void)finished;
    started(fail("The window isn't ready to print."));
  }

  // ---- Windows, by label; main thread only. A missing window fails. ----
  virtual bool has_window(std::string_view label) const = 0;
  virtual Status<> show_window(std::string_view label) = 0;
  virtual Status<> focus_window(std::string_view label) = 0;
  virtual Status<> close_window(std::string_view label) = 0;

  // ---- Dialogs; main thread only. `done` runs on the main thread once, when dismissed. ----
  virtual void message_dialog(const MessageDialog& d, std::function<void()> done) = 0;
  virtual void confirm_dialog(const ConfirmDialog& d, std::function<void(bool)> done) = 0;
  // The chosen path, or no value when cancelled.
  virtual void open_dialog(const OpenDialog& d,
                           std::function<void(std::optional<std::string>)> done) = 0;
  virtual void save_dialog(const SaveDialog& d,
                           std::function<void(std::optional<std::string>)> done) = 0;

  // ---- Opener: hands a URL, or a file's folder, to the system. ----
  virtual Status<> open_url(const std::string& url) = 0;
  virtual Status<> reveal_item(const std::filesystem::path& path) = 0;

  // The system's emoji and symbol chooser for the focused text field of window "main".
  virtual Status<> open_emoji_picker() = 0;

  // The application's resource folder.
  virtual Result<std::filesystem::path> resource_dir() const = 0;

  // The folders whose files the interface may load by URL; empty at start, it only grows.
  AssetScope& asset_scope() { return asset_scope_; }

 private:
  AssetScope asset_scope_;
};

}  // namespace qv::shell
