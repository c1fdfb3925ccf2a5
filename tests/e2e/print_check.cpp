// qv-print-check: the real application under Xvfb, with the print commands invoked through its
// dispatcher for window "main" once the page is up. Prints one JSON line per answer:
//   {"step":"export_pdf","answer":...}  the PDF export of the page into argv[1]
//   {"step":"export_pdf_second",...}    a second export started while the first runs
//   {"step":"print_page",...}           the print dialog; then "dialog" when it was seen open
// and closes the window when done, which ends the application.
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "app/run.h"
#include "shell/gtk/desktop_factory.h"
#include "util/json.h"

namespace {

using namespace qv;
using json::Json;

// `since`: when the command was invoked; the line says how long its answer took.
void report(const std::string& step, const app::Answer& a, std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  Json line{{"step", step}, {"ms", ms.count()},
            {"answer", a ? Json{{"ok", true}, {"value", *a}} : Json{{"ok", false}, {"error", a.error()}}}};
  std::printf("%s\n", json::dump_compact(line).c_str());
  std::fflush(stdout);
}

// The application's own desktop, with a step of ours after its set-up hook.
class CheckDesktop final : public shell::Desktop {
 public:
  CheckDesktop(std::string pdf, std::string second_pdf)
      : inner_(shell::gtk::make_desktop()), pdf_(std::move(pdf)), second_pdf_(std::move(second_pdf)) {}

  shell::Shell& shell() override { return inner_->shell(); }
  void add_opener_plugin() override { inner_->add_opener_plugin(); }
  void add_dialog_plugin() override { inner_->add_dialog_plugin(); }
  void add_window_state_plugin(shell::WindowStateSettings s) override {
    inner_->add_window_state_plugin(std::move(s));
  }
  void set_setup_hook(std::function<void()> hook) override {
    inner_->set_setup_hook([this, hook = std::move(hook)] {
      hook();
      wait_for_page();
    });
  }
  void add_updater_plugin() override { inner_->add_updater_plugin(); }
  void set_menu(menu::Menu m, std::function<void(const std::string&)> on_event) override {
    inner_->set_menu(std::move(m), std::move(on_event));
  }
  void set_command_handler(app::Dispatcher& d) override {
    dispatcher_ = &d;
    inner_->set_command_handler(d);
  }
  void listen_for_activation() override { inner_->listen_for_activation(); }
  void signal_running_instance() override { inner_->signal_running_instance(); }
  Result<int> run(const shell::AppConfig& config) override { return inner_->run(config); }

 private:
  // Polls (main thread) until "main" is shown with its page loaded: the page has mounted and
  // handed over from the splash.
  void wait_for_page() {
    auto ready = std::make_shared<bool>(false);
    (void)shell().with_web_view(shell::kMainWindow, [ready](shell::WebViewHandle h) {
      auto* view = static_cast<WebKitWebView*>(h.native());
      GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
      *ready = view && !webkit_web_view_is_loading(view) && top && gtk_widget_get_mapped(top);
    });
    if (!*ready) {
      shell().post_after(std::chrono::milliseconds(100), [this] { wait_for_page(); });
      return;
    }
    auto now = std::chrono::steady_clock::now();
    dispatcher_->invoke("export_pdf", Json{{"path", pdf_}}, [this, now](app::Answer a) {
      report("export_pdf", a, now);
      shell().post_to_main([this] { open_print_dialog(); });
    });
    dispatcher_->invoke("export_pdf", Json{{"path", second_pdf_}},
                        [now](app::Answer a) { report("export_pdf_second", a, now); });
  }

  void open_print_dialog() {
    auto now = std::chrono::steady_clock::now();
    dispatcher_->invoke("print_page", Json::object(), [this, now](app::Answer a) {
      report("print_page", a, now);
      shell().post_to_main([this] { cancel_dialog(); });
    });
  }

  // The dialog runs in a nested loop, which still runs these timers: cancel it once it is open.
  void cancel_dialog() {
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_PRINT_UNIX_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
        dialog = GTK_WIDGET(l->data);
    g_list_free(tops);
    if (!dialog) {
      if (++dialog_polls_ < 200)
        shell().post_after(std::chrono::milliseconds(100), [this] { cancel_dialog(); });
      else
        finish(false);
      return;
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    shell().post_after(std::chrono::milliseconds(100), [this] { finish(true); });
  }

  void finish(bool dialog_seen) {
    std::printf("%s\n", json::dump_compact(Json{{"step", "dialog"}, {"seen", dialog_seen}}).c_str());
    std::fflush(stdout);
    (void)shell().close_window(shell::kMainWindow);
  }

  std::unique_ptr<shell::Desktop> inner_;
  std::string pdf_, second_pdf_;
  app::Dispatcher* dispatcher_ = nullptr;
  int dialog_polls_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qv-print-check OUT.pdf SECOND.pdf\n");
    return 2;
  }
  CheckDesktop desktop(argv[1], argv[2]);
  char* args[] = {argv[0], nullptr};
  return app::run(1, args, desktop);
}
