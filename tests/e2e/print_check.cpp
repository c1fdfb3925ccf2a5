// qv-print-check: the real application under Xvfb, with the print commands invoked through its
// dispatcher for window "main" once the page is up. Prints one JSON line per answer:
//   {"step":"export_pdf","answer":...}  the PDF export of the page into argv[1]
//   {"step":"export_pdf_second",...}    a second export started while the first runs
//   {"step":"print_page",...}           the print dialog; then "dialog" when it was seen open
// Then, as a user would, it opens backup argv[4]'s conversation argv[5] and saves it as PDF
// into argv[3] from the page's Export menu, answering the shell's dialogs, and opens the export
// of every conversation up to its folder dialog; one line per step (see page_steps). It closes
// the window when done, which ends the application.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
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

// `since`: when the command was invoked; the line says how long its answer took.
void report(const std::string& step, const app::Answer& a, std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  print_line(Json{{"step", step},
                  {"ms", ms.count()},
                  {"answer", a ? Json{{"ok", true}, {"value", a->tree()}}
                               : Json{{"ok", false}, {"error", a.error()}}}});
}

// A JSON string literal of a text, for scripts.
std::string js_string(const std::string& text) { return json::dump_compact(Json(text)); }

// A script that clicks the first element matching `selector` whose text holds `text` and that
// is not disabled; it answers {"clicked": its text}, or null while there is none.
std::string click_script(const std::string& selector, const std::string& text = "") {
  return "(() => { const el = [...document.querySelectorAll(" + js_string(selector) +
         ")].find((e) => e.textContent.includes(" + js_string(text) +
         ") && !e.disabled); if (!el) return null; el.click(); "
         "return JSON.stringify({ clicked: el.textContent }); })()";
}

// The shown toplevel dialog of a GTK type, if any.
GtkWidget* shown_dialog(GType type) {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = tops; l; l = l->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(tops);
  return found;
}

std::string text_of(const char* s) { return s ? s : ""; }

// One step of the page flow: it polls until `poll` reports a result, at most `timeout`.
// `poll` calls its argument once, with the step's report or with no value (not yet).
struct Step {
  std::string name;
  std::function<void(std::function<void(std::optional<Json>)>)> poll;
  std::chrono::milliseconds timeout;
};

// The application's own desktop, with a step of ours after its set-up hook.
class CheckDesktop final : public app::Desktop {
 public:
  CheckDesktop(std::string pdf, std::string second_pdf, std::string page_pdf, std::string backup,
               std::string chat)
      : inner_(shell::gtk::make_desktop()),
        pdf_(std::move(pdf)),
        second_pdf_(std::move(second_pdf)),
        page_pdf_(std::move(page_pdf)),
        backup_(std::move(backup)),
        chat_(std::move(chat)) {}

  shell::Shell& shell() override { return inner_->shell(); }
  void add_opener_plugin() override { inner_->add_opener_plugin(); }
  void add_dialog_plugin() override { inner_->add_dialog_plugin(); }
  void add_window_state_plugin(app::WindowStateSettings s) override {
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
  Result<int> run(const app::AppConfig& config) override { return inner_->run(config); }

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
    print_line(Json{{"step", "dialog"}, {"seen", dialog_seen}});
    steps_ = page_steps();
    run_step(0, std::chrono::steady_clock::now());
  }

  // ---- The page flow ----

  // A step that runs a script in the page until it answers a JSON text.
  Step script(std::string name, std::string source, std::chrono::milliseconds timeout) {
    return {std::move(name),
            [this, source = std::move(source)](std::function<void(std::optional<Json>)> done) {
              evaluate(source, std::move(done));
            },
            timeout};
  }

  void evaluate(const std::string& source, std::function<void(std::optional<Json>)> done) {
    auto* pending = new std::function<void(std::optional<Json>)>(std::move(done));
    auto started =
        shell().with_web_view(shell::kMainWindow, [source, pending](shell::WebViewHandle h) {
          auto* view = static_cast<WebKitWebView*>(h.native());
          if (!view) {
            std::unique_ptr<std::function<void(std::optional<Json>)>> fn(pending);
            return (*fn)(std::nullopt);
          }
          webkit_web_view_evaluate_javascript(
              view, source.c_str(), -1, nullptr, nullptr, nullptr,
              +[](GObject* object, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(std::optional<Json>)>> fn(
                    static_cast<std::function<void(std::optional<Json>)>*>(data));
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(object), result, nullptr);
                std::optional<Json> out;
                if (value && jsc_value_is_string(value)) {
                  char* text = jsc_value_to_string(value);
                  auto parsed = json::parse_strict(text);
                  g_free(text);
                  if (parsed) out = *parsed;
                }
                if (value) g_object_unref(value);
                (*fn)(std::move(out));
              },
              pending);
        });
    if (!started) {
      std::unique_ptr<std::function<void(std::optional<Json>)>> fn(pending);
      (*fn)(std::nullopt);
    }
  }

  // A step that answers the shown file chooser: with `path` (folder and name), or cancelled.
  static Step file_chooser(std::string name, std::optional<std::string> path) {
    return {std::move(name),
            [path](std::function<void(std::optional<Json>)> done) {
              GtkWidget* dialog = shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
              if (!dialog) return done(std::nullopt);
              auto* chooser = GTK_FILE_CHOOSER(dialog);
              Json seen{{"title", text_of(gtk_window_get_title(GTK_WINDOW(dialog)))}};
              if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
                char* current = gtk_file_chooser_get_current_name(chooser);
                seen["name"] = text_of(current);
                g_free(current);
              }
              if (path) {
                std::filesystem::path p(*path);
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
                gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
              }
              gtk_dialog_response(GTK_DIALOG(dialog),
                                  path ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
              done(std::move(seen));
            },
            std::chrono::seconds(20)};
  }

  // A step that reads the shown message dialog and presses its button.
  static Step message_dialog(std::string name, std::chrono::milliseconds timeout) {
    return {std::move(name),
            [](std::function<void(std::optional<Json>)> done) {
              GtkWidget* dialog = shown_dialog(GTK_TYPE_MESSAGE_DIALOG);
              if (!dialog) return done(std::nullopt);
              char* primary = nullptr;
              char* secondary = nullptr;
              g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
              Json seen{{"title", text_of(gtk_window_get_title(GTK_WINDOW(dialog)))},
                        {"text", text_of(primary)},
                        {"secondary", text_of(secondary)}};
              g_free(primary);
              g_free(secondary);
              gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
              done(std::move(seen));
            },
            timeout};
  }

  // The steps, each reported as {"step": name, "ok": reached in time, "seen": its report}.
  std::vector<Step> page_steps() {
    using std::chrono::seconds;
    const std::string export_all_dialog =
        "[role=\"dialog\"][aria-label=\"Export all conversations\"]";
    return {
        script("open_backup", click_script("[data-backup-id=" + js_string(backup_) + "]"),
               seconds(20)),
        script("open_conversation", click_script("[data-chat-id=" + js_string(chat_) + "]"),
               seconds(20)),
        script("revealed",
               "document.querySelector('.qv-messages[data-revealed=\"true\"]') ? "
               "JSON.stringify(document.querySelector('.qv-pane-title')?.textContent ?? '') : null",
               seconds(30)),
        script("export_menu", click_script("button[aria-haspopup=\"menu\"]", "Export"),
               seconds(10)),
        script("pdf_item", click_script("[role=\"menuitem\"]", "PDF…"), seconds(10)),
        file_chooser("save_dialog", page_pdf_),
        message_dialog("saved_message", seconds(90)),
        script("export_all", click_script("button", "Export all conversations…"), seconds(10)),
        script("choose_folder", click_script(export_all_dialog + " button", "Choose folder…"),
               seconds(10)),
        file_chooser("folder_dialog", std::nullopt),
        // Its Cancel closes it.
        script("cancel",
               "(() => { const d = document.querySelector(" + js_string(export_all_dialog) +
                   "); if (!d) return JSON.stringify('closed'); const b = [...d.querySelectorAll('button')]"
                   ".find((b) => b.textContent === 'Cancel'); if (b && !b.disabled) b.click(); return null; })()",
               seconds(10)),
    };
  }

  void run_step(size_t i, std::chrono::steady_clock::time_point since) {
    if (i == steps_.size()) {
      (void)shell().close_window(shell::kMainWindow);
      return;
    }
    steps_[i].poll([this, i, since](std::optional<Json> seen) {
      auto waited = std::chrono::steady_clock::now() - since;
      if (!seen && waited < steps_[i].timeout) {
        shell().post_after(std::chrono::milliseconds(100),
                           [this, i, since] { run_step(i, since); });
        return;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
      print_line(Json{{"step", steps_[i].name},
                      {"ok", seen.has_value()},
                      {"ms", ms},
                      {"seen", seen ? *seen : Json(nullptr)}});
      // A step that never came leaves the rest undone.
      if (!seen) return (void)shell().close_window(shell::kMainWindow);
      shell().post_to_main([this, i] { run_step(i + 1, std::chrono::steady_clock::now()); });
    });
  }

  std::unique_ptr<app::Desktop> inner_;
  std::string pdf_, second_pdf_, page_pdf_, backup_, chat_;
  app::Dispatcher* dispatcher_ = nullptr;
  int dialog_polls_ = 0;
  std::vector<Step> steps_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: qv-print-check OUT.pdf SECOND.pdf PAGE.pdf BACKUP_ID CHAT_ID\n");
    return 2;
  }
  CheckDesktop desktop(argv[1], argv[2], argv[3], argv[4], argv[5]);
  char* args[] = {argv[0], nullptr};
  return app::run(1, args, desktop);
}
