// The GTK/WebKitGTK shell: windows and their web views, the app URI scheme and media server,
// dialogs, opener, emoji chooser and the event loop.
#include "shell/gtk/gtk_shell.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/folders.h"
#include "shell/assets.h"
#include "shell/loopback_http.h"

namespace qv::shell::gtk {

namespace fs = std::filesystem;

namespace {

constexpr char kAppScheme[] = "quillvault";
constexpr char kAppOrigin[] = "quillvault://localhost/";
constexpr char kAssetScheme[] = "asset";
constexpr char kAssetOrigin[] = "asset://localhost/";
constexpr guint kSaveDelayMs = 400;

// The path of a URI of ours, percent-decoded, without query or fragment; no value for another
// origin or a malformed escape.
std::optional<std::string> path_of(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size() - 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto decoded = http::percent_decode(rest);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// The page sees this as a failed load, not as an HTTP answer with that status. WebKit does not
// take the error over, so it is freed here.
void finish_with_error(WebKitURISchemeRequest* request, int code, const char* text) {
  GError* error = g_error_new_literal(g_quark_from_static_string("qv-scheme"), code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// With a title, the title is the primary line and the text goes below it; without one the text
// moves up, so that no empty heading is shown. Both pass through a "%s" format because they are
// data: a percent sign in them would otherwise be read as a conversion.
GtkWidget* new_message_dialog(GtkWindow* parent, const std::string& kind, GtkButtonsType buttons,
                              const std::string& title, const std::string& text) {
  const std::string& primary = title.empty() ? text : title;
  GtkWidget* d = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        message_type(kind), buttons, "%s", primary.c_str());
  if (!title.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.empty() ? "Quillvault" : title.c_str());
  return d;
}

// Connects a one-shot callback to a dialog's "response" signal; the dialog is destroyed after.
void on_response(GtkWidget* dialog, std::function<void(int)> done) {
  // A signal carries one plain pointer, so the callable moves to the heap. The connection owns it,
  // and its notifier deletes it whether or not a response came.
  auto* heap = new std::function<void(int)>(std::move(done));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* fn = static_cast<std::function<void(int)>*>(data);
        // Taken out of the heap copy first, since destroying the dialog drops the connection that
        // owns that copy. The callback then runs with the dialog already gone.
        auto call = std::move(*fn);
        gtk_widget_destroy(GTK_WIDGET(d));
        call(response);
      }),
      heap, [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
      GConnectFlags(0));
}

// Each named group becomes one GTK filter, so the extensions "md" and "txt" give the patterns
// "*.md" and "*.txt". Extensions come without their dot. The chooser takes ownership of the
// filters.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      std::string pattern = "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Returns at once and answers through done: a path when the user accepts, no value when they
// cancel or the choice has no local file name. No window owns a native chooser, so the reference
// made by its creator keeps it alive until the response handler drops it.
void run_chooser(GtkFileChooserNative* chooser, std::function<void(std::optional<std::string>)> done) {
  auto* heap = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     auto* fn = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = name;
                         g_free(name);
                       }
                     }
                     (*fn)(std::move(path));
                     delete fn;
                     g_object_unref(d);
                   }),
                   heap);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

GtkShell::GtkShell() : main_thread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() {
  // The pending save holds a bare pointer to this shell and would otherwise fire on a destroyed
  // object.
  if (save_timer_) g_source_remove(save_timer_);
}

bool GtkShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// One queue for jobs and events, drained in order by one idle callback at a time.
void GtkShell::post_to_main(std::function<void()> job) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(job));
  // The callback already waiting will take this job too. Flag and queue share one mutex, so a job
  // cannot slip in between a drain's swap and its reset of the flag and be left without a
  // callback.
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->drain_main_queue();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// Takes the whole queue in one swap and runs it after letting go of the mutex, because a job may
// itself post and would otherwise lock the same mutex twice. With A and B queued and A posting C,
// this pass runs A and B, and C goes to a fresh callback.
void GtkShell::drain_main_queue() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(queue_mutex_);
    jobs.swap(queue_);
    drain_scheduled_ = false;
  }
  for (auto& job : jobs) job();
}

// The payload travels as a bound argument of a fixed function body: no script text is ever
// built from event data.
Status<> GtkShell::emit(std::string_view event, const json::Json& payload) {
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr))
    return fail("an event name must be UTF-8");
  // The payload becomes text on the calling thread, so neither it nor the event name has to
  // outlive the call. Success means queued, not delivered: windows are looked up when the job
  // runs, and one without a bridge or a listener for the name is passed over.
  post_to_main([this, name = std::string(event), text = json::dump_compact(payload)] {
    for (auto& [label, win] : windows_) {
      if (!win->bridge || !win->bridge->listens(name)) continue;
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&args, "{sv}", "e", g_variant_new_string(name.c_str()));
      g_variant_builder_add(&args, "{sv}", "p", g_variant_new_string(text.c_str()));
      webkit_web_view_call_async_javascript_function(
          win->view, "if (window.__qvDeliver) window.__qvDeliver(e, p);", -1,
          g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
  return ok();
}

GtkShell::Window* GtkShell::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool GtkShell::has_window(std::string_view label) const { return find(label) != nullptr; }

Status<> GtkShell::show_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return fail("window not found");
  gtk_widget_show(w->window);
  return ok();
}

Status<> GtkShell::focus_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return fail("window not found");
  gtk_window_present(GTK_WINDOW(w->window));
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return ok();
}

// The handler runs inside gtk_widget_destroy, so w is dangling once that call returns. Closing
// "main" this way also quits the application.
Status<> GtkShell::close_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return fail("window not found");
  gtk_widget_destroy(w->window);  // "destroy" drops the entry
  return ok();
}

// While "main" is hidden, as behind a splash window, dialogs get no parent rather than one that is
// not on screen.
GtkWindow* GtkShell::dialog_parent() const {
  Window* main = find(kMainWindow);
  if (main && gtk_widget_get_visible(main->window)) return GTK_WINDOW(main->window);
  return nullptr;
}

void GtkShell::message_dialog(const MessageDialog& d, std::function<void()> done) {
  GtkWidget* dialog = new_message_dialog(dialog_parent(), d.kind, GTK_BUTTONS_NONE, d.title, d.text);
  gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label ? d.ok_label->c_str() : "OK", GTK_RESPONSE_OK);
  on_response(dialog, [done = std::move(done)](int) { done(); });
  gtk_widget_show(dialog);
}

void GtkShell::confirm_dialog(const ConfirmDialog& d, std::function<void(bool)> done) {
  // One given label is enough to replace GTK's Yes/No pair; the other then falls back to "No" or
  // "Yes". The two button sets answer with different codes, hence the double test in the callback.
  // Closing the dialog matches neither code and counts as a refusal.
  bool labelled = d.ok_label || d.cancel_label;
  GtkWidget* dialog = new_message_dialog(dialog_parent(), d.kind,
                                         labelled ? GTK_BUTTONS_NONE : GTK_BUTTONS_YES_NO, d.title,
                                         d.text);
  if (labelled) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.value_or("No").c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.value_or("Yes").c_str(), GTK_RESPONSE_OK);
  }
  on_response(dialog, [done = std::move(done)](int r) {
    done(r == GTK_RESPONSE_OK || r == GTK_RESPONSE_YES);
  });
  gtk_widget_show(dialog);
}

void GtkShell::open_dialog(const OpenDialog& d, std::function<void(std::optional<std::string>)> done) {
  auto action = d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(d.directory ? "Choose a Folder" : "Open", dialog_parent(),
                                  action, nullptr, nullptr);
  add_filters(GTK_FILE_CHOOSER(chooser), d.filters);
  run_chooser(chooser, std::move(done));
}

void GtkShell::save_dialog(const SaveDialog& d, std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Save", dialog_parent(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (d.default_path) {
    fs::path p(*d.default_path);
    // GTK wants a full path for set_filename, so "/home/u/a.md" moves the chooser to /home/u,
    // while a bare "a.md" is just put into the name field.
    if (p.is_absolute())
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), p.c_str());
    else
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), d.default_path->c_str());
  }
  add_filters(GTK_FILE_CHOOSER(chooser), d.filters);
  run_chooser(chooser, std::move(done));
}

Status<> GtkShell::open_url(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return ok();
  std::string text = error ? error->message : "cannot open the URL";
  if (error) g_error_free(error);
  return fail(text);
}

// Opens the folder that holds the item, without selecting the item. GFile supplies the escaping,
// so a folder named "a b" becomes "a%20b" in the URI.
Status<> GtkShell::reveal_item(const fs::path& path) {
  GFile* folder = g_file_new_for_path(path.parent_path().c_str());
  char* uri = g_file_get_uri(folder);
  g_object_unref(folder);
  auto opened = open_url(uri);
  g_free(uri);
  return opened;
}

// GTK 3 offers its emoji chooser only on text widgets: a hidden entry inside window "main"
// opens it, and what the user picks is inserted into the page's focused field.
Status<> GtkShell::open_emoji_picker() {
  Window* main = find(kMainWindow);
  if (!main || !main->emoji_entry) return fail("window not found");
  gtk_widget_show(main->emoji_entry);
  gtk_widget_grab_focus(main->emoji_entry);
  // Hidden again and the keyboard back with the page however the chooser ends: a pick does
  // this in the entry's "changed" handler, a dismissal here.
  static auto give_back = +[](Window* win) {
    // After a pick the entry is already hidden when the chooser closes, and this return keeps
    // focus from being moved a second time. give_back is static so that the captureless callbacks
    // below, which GLib needs as plain function pointers, can use it.
    if (!gtk_widget_get_visible(win->emoji_entry)) return;
    gtk_widget_hide(win->emoji_entry);
    gtk_widget_grab_focus(GTK_WIDGET(win->view));
  };
  // The chooser pops up relative to the entry, which is mapped only after the next layout.
  g_idle_add(+[](gpointer data) -> gboolean {
    auto* win = static_cast<Window*>(data);
    if (!gtk_widget_get_mapped(win->emoji_entry)) {
      give_back(win);
      return G_SOURCE_REMOVE;
    }
    g_signal_emit_by_name(win->emoji_entry, "insert-emoji");
    // GTK keeps the entry's chooser, a popover, under this key once it has made it.
    auto* chooser = static_cast<GObject*>(g_object_get_data(G_OBJECT(win->emoji_entry), "gtk-emoji-chooser"));
    if (!chooser || !GTK_IS_POPOVER(chooser)) {
      give_back(win);  // no chooser to wait for
    } else if (!g_object_get_data(chooser, "qv-closed-handler")) {
      // Marks the chooser as connected. GTK reuses the popover, so each further opening would
      // otherwise add another "closed" handler.
      g_object_set_data(chooser, "qv-closed-handler", chooser);
      g_signal_connect_swapped(chooser, "closed", G_CALLBACK(+[](gpointer w) {
                                 give_back(static_cast<Window*>(w));
                               }), win);
    }
    return G_SOURCE_REMOVE;
  }, main);
  return ok();
}

Result<fs::path> GtkShell::resource_dir() const {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot tell the executable's folder: " + ec.message());
  return exe.parent_path();
}

// The result runs in the page before its own scripts. __qvMediaBase is an empty string when the
// media server did not start.
std::string GtkShell::page_script() const {
  // Built from values of this process only (the media server's port and secret).
  std::string script =
      fmt::format("window.__qvMediaBase = \"{}\";\n", media_ ? media_->base_url() : "");
  // on_decide_policy refuses new windows, so a link meant for one would do nothing. This sends
  // such a link, or a Ctrl or Shift click on a link, to the opener as a bridge command.
  // preventDefault comes after the tests, so clicks the page has handled and other schemes keep
  // their usual course.
  if (plugins.opener) {
    script += R"JS(
window.addEventListener("click", function (e) {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
  if (!a || !(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
  var url;
  try { url = new URL(a.href, location.href); } catch (_) { return; }
  if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
  e.preventDefault();
  window.webkit.messageHandlers.qv.postMessage({ cmd: "plugin:opener|open_url", args: { url: url.href } });
});
)JS";
  }
  return script;
}

void GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data) {
  auto* win = static_cast<Window*>(data);
  // A value with no JSON form gives null, which is read as empty text, fails to parse and gets the
  // error answer below.
  char* text = jsc_value_to_json(value, 0);
  auto message = json::parse_strict(text ? text : "");
  g_free(text);
  // The answer may come after this handler has returned, so references to the context and the
  // reply are taken here and released in the answer's job. answer must therefore be called exactly
  // once: a second call would release them twice, and none would leave the page's promise pending.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  GtkShell* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(win->view), "qv-shell"));
  auto answer = [shell, context, reply](Envelope e) {
    // Lets a command answer from another thread: the envelope crosses as text and becomes a
    // JavaScript value on the main thread.
    shell->run_on_main([context, reply, text = json::dump_compact(e)] {
      JSCValue* v = jsc_value_new_from_json(context, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  if (!message) {
    answer(envelope(fail(json::Json("a bridge message must be JSON"))));
    return;
  }
  win->bridge->handle(*message, answer);
}

// Navigation stays inside the app's own pages; new windows are refused.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && std::string_view(uri).starts_with(kAppOrigin)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto path = path_of(webkit_uri_scheme_request_get_uri(request), kAppOrigin);
  if (!path) return finish_with_error(request, 404, "not found");
  // serve_asset falls back to "/index.html", so an unknown path still gets the start page. A
  // failure here means an absent or unreadable asset, hence 500 and not 404.
  auto asset = serve_asset(self->config_->assets, *path);
  if (!asset) return finish_with_error(request, 500, asset.error().c_str());
  // g_bytes_new copies, since asset ends with this function while WebKit reads the stream later.
  // The response keeps the stream and the stream keeps the bytes, so the local references can be
  // dropped at once.
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Files on disk for images and fetch, inside the run-time scope only.
void GtkShell::on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto path = path_of(webkit_uri_scheme_request_get_uri(request), kAssetOrigin);
  if (!path) return finish_with_error(request, 404, "not found");
  auto file = self->asset_scope().resolve(*path);
  if (!file) return finish_with_error(request, 403, file.error().c_str());
  std::error_code ec;
  auto size = fs::file_size(*file, ec);
  GFile* gfile = g_file_new_for_path(file->c_str());
  // Without a size there is no length to announce, so the file is not opened and the request ends
  // as not found.
  GFileInputStream* stream = ec ? nullptr : g_file_read(gfile, nullptr, nullptr);
  g_object_unref(gfile);
  if (!stream) return finish_with_error(request, 404, "not found");
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, std::string(file_media_type(*file)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The name "qv" has to agree in three places: the signal detail, the registered handler and
// messageHandlers.qv in page_script. The signal is connected before the handler is registered, so
// that no message arrives unheard. The caller owns the returned reference.
WebKitUserContentManager* GtkShell::bridge_content_manager(Window& win) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  win.bridge = std::make_unique<Bridge>(*this, *dispatcher, *config_, win.label);
  // The Window lives on the heap behind a unique_ptr in windows_, so this address stays valid when
  // the map changes around it.
  g_signal_connect(ucm, "script-message-with-reply-received::qv", G_CALLBACK(on_script_message), &win);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qv", nullptr);
  std::string script = page_script();
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, user_script);
  webkit_user_script_unref(user_script);
  return ucm;
}

void GtkShell::remember_geometry(Window& win) {
  if (!window_state_) return;
  GtkWindow* w = GTK_WINDOW(win.window);
  GdkWindow* gdk = gtk_widget_get_window(win.window);
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  auto previous = window_state_->restore(win.label);
  // Starts from the stored record so that the normal size survives maximising: a window last seen
  // at 1200 by 800 and then maximised is stored as 1200 by 800 with maximized set.
  WindowGeometry g = previous.value_or(WindowGeometry{});
  g.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  g.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  g.decorated = gtk_window_get_decorated(w);
  // Size and position of a maximised or full-screen window are not the ones to come back to.
  if (!g.maximized && !g.fullscreen) {
    gtk_window_get_position(w, &g.x, &g.y);
    gtk_window_get_size(w, &g.width, &g.height);
  }
  window_state_->remember(win.label, g);
  // Each event pushes the write back by the full delay: after events at 0, 100 and 300 ms the file
  // is written at about 700 ms. The store itself is updated at once.
  if (save_timer_) g_source_remove(save_timer_);
  save_timer_ = g_timeout_add(kSaveDelayMs, +[](gpointer self) -> gboolean {
    auto* shell = static_cast<GtkShell*>(self);
    // Returning G_SOURCE_REMOVE ends this source, so a stale id must not be left for a later
    // g_source_remove.
    shell->save_timer_ = 0;
    shell->save_window_state();
    return G_SOURCE_REMOVE;
  }, this);
}

void GtkShell::save_window_state() {
  if (!window_state_) return;
  if (auto saved = window_state_->save(); !saved)
    std::fprintf(stderr, "Quillvault: window state not saved: %s\n", saved.error().c_str());
}

// The order matters. The entry goes into windows_ first, so that the signals connected below can
// rely on its address; saved geometry is applied before the window is shown; the page is loaded
// after the policy, bridge and destroy handlers are in place.
GtkShell::Window& GtkShell::create_window(GtkApplication* application, const WindowConfig& c) {
  auto owned = std::make_unique<Window>();
  Window& win = *owned;
  win.label = c.label;
  windows_.insert_or_assign(c.label, std::move(owned));

  GtkWidget* window = gtk_application_window_new(application);
  win.window = window;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, c.title.c_str());
  gtk_window_set_role(w, c.label.c_str());
  gtk_window_set_default_size(w, c.width, c.height);
  gtk_window_set_decorated(w, c.decorated);
  gtk_window_set_resizable(w, c.resizable);
  if (c.min_size) {
    GdkGeometry hints{};
    hints.min_width = c.min_size->first;
    hints.min_height = c.min_size->second;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (c.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);

  // The splash page gets no bridge at all; "main" gets the bridge and the opener's script.
  bool bridged = c.label == kMainWindow && dispatcher;
  WebKitUserContentManager* ucm =
      bridged ? bridge_content_manager(win) : webkit_user_content_manager_new();
  win.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                          "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_set_data(G_OBJECT(win.view), "qv-shell", this);
  WebKitSettings* settings = webkit_web_view_get_settings(win.view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(win.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(win.view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(win.view));
  if (bridged) {
    win.emoji_entry = gtk_entry_new();
    // Transparent rather than hidden while in use, because the chooser needs a mapped entry. The
    // corner alignment keeps it from stretching over the page, and no_show_all keeps
    // gtk_widget_show_all below from showing it.
    gtk_widget_set_halign(win.emoji_entry, GTK_ALIGN_START);
    gtk_widget_set_valign(win.emoji_entry, GTK_ALIGN_START);
    gtk_widget_set_opacity(win.emoji_entry, 0.0);
    gtk_widget_set_no_show_all(win.emoji_entry, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), win.emoji_entry);
    g_signal_connect(win.emoji_entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer data) {
                       auto* target = static_cast<Window*>(data);
                       // Copied first, because clearing the entry replaces the text this points
                       // to. Clearing also emits "changed" again, and that nested call ends at the
                       // empty test.
                       std::string text = gtk_entry_get_text(GTK_ENTRY(e));
                       if (text.empty()) return;
                       gtk_entry_set_text(GTK_ENTRY(e), "");
                       gtk_widget_hide(target->emoji_entry);
                       // Focus goes back before the insertion, as the editing command acts on the
                       // page's focused field.
                       gtk_widget_grab_focus(GTK_WIDGET(target->view));
                       webkit_web_view_execute_editing_command_with_argument(target->view, "InsertText",
                                                                             text.c_str());
                     }),
                     &win);
  }
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show_all(overlay);

  // The store itself leaves the windows on its deny list alone.
  if (window_state_) {
    // A saved record overrides the configured size and decoration. The normal size and place are
    // set before maximising, so they are what the window returns to afterwards.
    if (auto g = window_state_->restore(c.label)) {
      gtk_window_set_default_size(w, g->width, g->height);
      gtk_window_move(w, g->x, g->y);
      gtk_window_set_decorated(w, g->decorated);
      if (g->maximized) gtk_window_maximize(w);
      if (g->fullscreen) gtk_window_fullscreen(w);
    }
    // The handler needs both shell and window but gets one pointer, so each connection owns a
    // small pair, freed by its notifier. Returning FALSE lets GTK go on handling the event.
    auto remember = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
      auto* pair = static_cast<std::pair<GtkShell*, Window*>*>(data);
      pair->first->remember_geometry(*pair->second);
      return FALSE;
    };
    using Target = std::pair<GtkShell*, Window*>;
    for (const char* signal : {"configure-event", "window-state-event"}) {
      g_signal_connect_data(window, signal, G_CALLBACK(remember), new Target(this, &win),
                            [](gpointer p, GClosure*) { delete static_cast<Target*>(p); },
                            GConnectFlags(0));
    }
  }

  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto* self = static_cast<GtkShell*>(data);
                     for (auto it = self->windows_.begin(); it != self->windows_.end(); ++it) {
                       if (it->second->window != widget) continue;
                       // Tested before erase, which destroys the Window and its key. The loop has
                       // to end after that, as the iterator is no longer usable.
                       bool main = it->first == kMainWindow;
                       self->windows_.erase(it);
                       // Closing "main" quits, also while the splash is still up.
                       if (main) {
                         // Writes a change whose delayed save has not fired yet.
                         self->save_window_state();
                         g_application_quit(G_APPLICATION(self->application_));
                       }
                       return;
                     }
                   }),
                   this);

  std::string uri = std::string(kAppOrigin) + c.page;
  webkit_web_view_load_uri(win.view, uri.c_str());
  if (c.visible) gtk_widget_show(window);
  return win;
}

// Prepares what the windows read while they are built, so they come last: config_ for the scheme
// handlers, context_ with its schemes, media_ for page_script and window_state_ for saved
// geometry. config is kept as a pointer and must outlive its use by the shell.
Status<> GtkShell::create_windows(GtkApplication* application, const AppConfig& config) {
  application_ = application;
  config_ = &config;
  auto data = platform::app_data_dir();
  auto cache = platform::app_cache_dir();
  // The web view stores its data here, so start-up fails without these folders. Lacking the config
  // folder further down just means that geometry is not remembered.
  if (!data || !cache) return fail("no data or cache folder for the web view");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", (*data / "webview").c_str(), "base-cache-directory",
      (*cache / "webview").c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure, so that content from these schemes does not count as insecure; CORS-enabled, so that
  // an app page can fetch from the asset scheme, which is a different origin.
  for (const char* scheme : {kAppScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context_, kAppScheme, on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, kAssetScheme, on_asset_scheme, this, nullptr);

  auto media = MediaServer::start(asset_scope());
  if (media)
    media_ = std::move(media).value();
  else
    std::fprintf(stderr, "Quillvault: %s\n", media.error().c_str());

  if (plugins.window_state) {
    auto config_dir = platform::app_config_dir();
    if (config_dir)
      window_state_ = std::make_unique<WindowStateStore>(*config_dir / "window-state.json",
                                                         plugins.window_state->denylist);
  }
  for (const auto& w : config.windows) create_window(application, w);
  return ok();
}

void GtkDesktop::signal_running_instance() {
  std::fputs("Quillvault is already running.\n", stderr);
}

void GtkDesktop::on_activate(GtkApplication* application, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  // GApplication can emit "activate" more than once, and a second round would build the windows
  // again.
  if (self->activated_) return;
  self->activated_ = true;
  if (auto made = self->shell_.create_windows(application, *self->config_); !made) {
    // A signal handler cannot return an error, so it is kept in failure_, and run reports it in
    // place of the loop's status.
    self->failure_ = made.error();
    g_application_quit(G_APPLICATION(application));
    return;
  }
  if (self->setup_hook_) self->setup_hook_();
}

Result<int> GtkDesktop::run(const AppConfig& config) {
  config_ = &config;
  // NON_UNIQUE keeps GTK from handing the activation over to an instance that is already running.
  GtkApplication* application =
      gtk_application_new(config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  if (!application) return fail("the GTK application cannot be created");
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), this);
  // Only the program name: the toolkit must not parse (and refuse) our arguments.
  char program[] = "quillvault";
  char* argv[] = {program, nullptr};
  int status = g_application_run(G_APPLICATION(application), 1, argv);
  shell_.save_window_state();
  g_object_unref(application);
  if (!failure_.empty()) return fail(failure_);
  return status;
}

}  // namespace qv::shell::gtk

#include "shell/gtk/desktop_factory.h"

namespace qv::shell::gtk {

std::unique_ptr<Desktop> make_desktop() { return std::make_unique<GtkDesktop>(); }

}  // namespace qv::shell::gtk
