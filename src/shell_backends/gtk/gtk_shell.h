// The application's shell on GTK 3 and WebKitGTK: the two windows with their web views, the
// app's URL schemes, the page bridge, events, dialogs, the opener and the emoji chooser.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/bridge.h"
#include "app/config.h"
#include "app/desktop.h"
#include "shell/activation.h"
#include "shell/media_server.h"
#include "shell/shell.h"
#include "shell/window_state.h"
#include "shell_backends/gtk/glib_ptr.h"

namespace qv::shell::gtk {

// The web view behind a handle this shell gave out.
inline WebKitWebView* web_view_of(WebViewHandle handle) {
  return static_cast<WebKitWebView*>(handle.native());
}

class GtkShell final : public Shell {
 public:
  GtkShell();
  ~GtkShell() override;

  Status<> emit(std::string_view event, const json::Json& payload) override;
  void post_to_main(std::function<void()> job) override;
  bool is_main_thread() const override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> job) override;
  Status<> with_web_view(std::string_view label, std::function<void(WebViewHandle)> job) override;
  void run_print_operation(WebViewHandle view, const std::optional<std::string>& save_path,
                           std::function<void(Status<>)> started,
                           std::function<void(Status<>)> finished) override;

  bool has_window(std::string_view label) const override;
  Status<> show_window(std::string_view label) override;
  Status<> focus_window(std::string_view label) override;
  Status<> close_window(std::string_view label) override;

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

  // ---- Set up by the desktop before and while the application starts; main thread. ----
  struct Plugins {
    bool opener = false;
    bool dialogs = false;
    std::optional<app::WindowStateSettings> window_state;
  };
  Plugins plugins;
  app::Dispatcher* dispatcher = nullptr;
  std::optional<menu::Menu> menu;
  std::function<void(const std::string&)> menu_handler;

  // Creates the web context, the schemes and the configured windows, in order.
  Status<> create_windows(GtkApplication* application, const app::AppConfig& config);
  // Saves window state now (also done shortly after every move or resize).
  void save_window_state();
  // The event loop has ended: queued jobs and timers are dropped here, on the main thread, and
  // jobs posted later are dropped at once, so that work waiting for one sees it will not run.
  void stop_main_queue();
  // A second launch asked for this instance: the window on screen comes to the front, "main"
  // once it is shown, else the splash while it is up ("main" is never shown early).
  // `startup_id` is the launcher's, so that the desktop lets the window take the focus.
  void present_front_window(const std::string& startup_id);

 private:
  struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* emoji_entry = nullptr;
    // While a window created hidden has not been shown, its content lives in an offscreen
    // window of its size, where the page lays out and draws as if on screen.
    GtkWidget* offscreen = nullptr;
    GtkWidget* content = nullptr;
    std::unique_ptr<app::Bridge> bridge;
  };

  struct Timer;
  struct Chooser;

  Window* find(std::string_view label) const;
  // Moves a hidden window's content from its offscreen window into it, before it is shown.
  static void adopt_content(Window& win);
  // The menu bar as a GMenu with the application's actions; before any window exists.
  void install_menu(GtkApplication* application);
  GMenu* menu_section(const std::vector<menu::Entry>& entries);
  void add_predefined_actions(GtkApplication* application);
  void show_about();
  void run_editing_command(const char* command);
  void drain_main_queue();
  void arm_timer(std::chrono::steady_clock::time_point due, std::function<void()> job);
  static gboolean on_timer(gpointer timer);
  void run_chooser(GtkFileChooserNative* chooser,
                   std::function<void(std::optional<std::string>)> done);
  Window& create_window(GtkApplication* application, const app::WindowConfig& w);
  GObjectPtr<WebKitUserContentManager> bridge_content_manager(Window& win);
  GtkWindow* dialog_parent() const;
  void remember_geometry(Window& win);
  std::string page_script() const;

  static void on_script_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self);
  static void on_page_appearance(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);

  std::thread::id main_thread_;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  guint drain_source_ = 0;  // the idle that drains the queue, while one is pending
  bool stopped_ = false;

  const app::AppConfig* config_ = nullptr;
  GtkApplication* application_ = nullptr;
  GObjectPtr<WebKitWebContext> context_;
  std::vector<GObjectPtr<GdkPixbuf>> icons_;  // the application icon, set on every window
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::unique_ptr<WindowStateStore> window_state_;
  SourceId save_timer_;
  std::unique_ptr<MediaServer> media_;
  // Main thread only. Each timer's job is owned by its source; dialogs that never answer are
  // released with the shell.
  std::map<Timer*, SourceId> timers_;
  std::map<GtkFileChooserNative*, std::unique_ptr<Chooser>> choosers_;
};

// The running instance's end of the activation channel on the main loop: accepts peers of
// this user, reads each one's bounded request without blocking (a silent peer is dropped after
// a while) and hands complete requests on.
class ActivationService {
 public:
  using OnRequest = std::function<void(const ActivationRequest&)>;
  ActivationService(ActivationListener listener, OnRequest on_request);
  ActivationService(const ActivationService&) = delete;
  ActivationService& operator=(const ActivationService&) = delete;

 private:
  struct Peer;
  static gboolean on_listener(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_peer(gint fd, GIOCondition condition, gpointer peer);
  static gboolean on_peer_deadline(gpointer peer);

  // Destroyed in reverse: the peers with their sources, the watch, then the socket.
  ActivationListener listener_;
  OnRequest on_request_;
  SourceId watch_;
  std::map<Peer*, std::unique_ptr<Peer>> peers_;
};

// The desktop of the application: builds a GtkApplication around a GtkShell.
class GtkDesktop final : public app::Desktop {
 public:
  Shell& shell() override { return shell_; }
  void add_opener_plugin() override { shell_.plugins.opener = true; }
  void add_dialog_plugin() override { shell_.plugins.dialogs = true; }
  void add_window_state_plugin(app::WindowStateSettings s) override {
    shell_.plugins.window_state = std::move(s);
  }
  void set_setup_hook(std::function<void()> hook) override { setup_hook_ = std::move(hook); }
  void add_updater_plugin() override {}
  void set_menu(menu::Menu m, std::function<void(const std::string&)> on_event) override {
    shell_.menu = std::move(m);
    shell_.menu_handler = std::move(on_event);
  }
  void set_command_handler(app::Dispatcher& d) override { shell_.dispatcher = &d; }
  void listen_for_activation() override;
  void signal_running_instance() override;
  Result<int> run(const app::AppConfig& config) override;

 private:
  static void on_activate(GtkApplication* application, gpointer self);

  GtkShell shell_;
  std::unique_ptr<ActivationService> activation_;
  std::function<void()> setup_hook_;
  const app::AppConfig* config_ = nullptr;
  bool activated_ = false;
  std::string failure_;
};

}  // namespace qv::shell::gtk
