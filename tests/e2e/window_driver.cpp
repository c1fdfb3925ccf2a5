// qv-window-driver: the real application, whose page a window test drives as a user would
// while it looks at the windows with the probe. Each line on stdin is {"js": BODY}: BODY runs
// in window "main" as the body of an async function (so it may await the page's bridge), and
// one line answers it on stdout, {"value": the result as JSON} or {"error": text}, in order.
// The end of stdin closes window "main", which ends the application.
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "app/run.h"
#include "shell_backends/gtk/desktop_factory.h"
#include "util/json.h"

namespace {

using namespace qv;
using json::Json;

void print_line(const Json& line) {
  std::printf("%s\n", json::dump_compact(line).c_str());
  std::fflush(stdout);
}

class DriverDesktop final : public app::Desktop {
 public:
  DriverDesktop() : inner_(shell::gtk::make_desktop()) {}

  shell::Shell& shell() override { return inner_->shell(); }
  void add_opener_plugin() override { inner_->add_opener_plugin(); }
  void add_dialog_plugin() override { inner_->add_dialog_plugin(); }
  void add_window_state_plugin(app::WindowStateSettings s) override {
    inner_->add_window_state_plugin(std::move(s));
  }
  void set_setup_hook(std::function<void()> hook) override {
    inner_->set_setup_hook([this, hook = std::move(hook)] {
      hook();
      g_unix_fd_add(STDIN_FILENO, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, this);
    });
  }
  void add_updater_plugin() override { inner_->add_updater_plugin(); }
  void set_menu(menu::Menu m, std::function<void(const std::string&)> on_event) override {
    inner_->set_menu(std::move(m), std::move(on_event));
  }
  void set_command_handler(app::Dispatcher& d) override { inner_->set_command_handler(d); }
  void listen_for_activation() override { inner_->listen_for_activation(); }
  void signal_running_instance() override { inner_->signal_running_instance(); }
  Result<int> run(const app::AppConfig& config) override { return inner_->run(config); }

 private:
  static gboolean on_input(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<DriverDesktop*>(data);
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      self->ended_ = true;
      self->next();
      return G_SOURCE_REMOVE;
    }
    self->pending_.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = self->pending_.find('\n')) != std::string::npos;) {
      self->lines_.push_back(self->pending_.substr(0, end));
      self->pending_.erase(0, end + 1);
    }
    self->next();
    return G_SOURCE_CONTINUE;
  }

  // Runs the next line unless one is running; after the last, closes the window.
  void next() {
    if (busy_) return;
    if (lines_.empty()) {
      if (ended_) (void)shell().close_window(shell::kMainWindow);
      return;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    auto message = json::parse_strict(line);
    const Json* js = message ? json::member(*message, "js") : nullptr;
    if (!js || !js->is_string()) {
      print_line(Json{{"error", "a line is {\"js\": BODY}"}});
      return next();
    }
    busy_ = true;
    auto body = js->get<std::string>();
    auto started = shell().with_web_view(shell::kMainWindow, [this, body](shell::WebViewHandle h) {
      auto* view = static_cast<WebKitWebView*>(h.native());
      if (!view) return done(Json{{"error", "window main is gone"}});
      webkit_web_view_call_async_javascript_function(
          view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          +[](GObject* object, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<DriverDesktop*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(object), result, &error);
            if (!value) {
              Json e{{"error", error ? error->message : "no result"}};
              if (error) g_error_free(error);
              return self->done(std::move(e));
            }
            Json out{{"value", nullptr}};
            if (!jsc_value_is_undefined(value)) {
              char* text = jsc_value_to_json(value, 0);
              auto parsed = json::parse_strict(text ? text : "null");
              g_free(text);
              out["value"] = parsed ? *parsed : Json(nullptr);
            }
            g_object_unref(value);
            self->done(std::move(out));
          },
          this);
    });
    if (!started) done(Json{{"error", started.error()}});
  }

  void done(Json answer) {
    print_line(answer);
    busy_ = false;
    shell().post_to_main([this] { next(); });
  }

  std::unique_ptr<app::Desktop> inner_;
  std::string pending_;
  std::deque<std::string> lines_;
  bool busy_ = false;
  bool ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  DriverDesktop desktop;
  char* args[] = {argv[0], nullptr};
  return app::run(1, args, desktop);
}
