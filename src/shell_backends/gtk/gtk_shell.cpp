// The GTK/WebKitGTK shell: windows and their web views, the app URI scheme and media server,
// dialogs, opener, emoji chooser and the event loop.
#include "shell_backends/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/folders.h"
#include "shell/assets.h"
#include "shell/loopback_http.h"

namespace qv::shell::gtk {

namespace fs = std::filesystem;

namespace {

// Runs the program on GTK. GtkDesktop starts the application, and its first activation makes
// GtkShell create the web context, the URI schemes, the media server, the menu and the windows. A
// page's message enters through on_script_message, goes to the window's bridge and is answered on
// the main thread; events travel the other way through emit. GTK and WebKit objects belong to that
// thread, so work from others is queued by post_to_main. When the loop ends, the queue and timers
// are stopped before the last save. A small socket service lets a second launch bring this one's
// window forward.
constexpr char kAppScheme[] = "quillvault";
constexpr char kAppOrigin[] = "quillvault://localhost/";
constexpr char kAssetScheme[] = "asset";
constexpr char kAssetOrigin[] = "asset://localhost/";
constexpr guint kSaveDelayMs = 400;
// A second launch waits this long for its answer; a peer of ours that says nothing is dropped
// after the same time.
constexpr std::chrono::milliseconds kActivationWait{2000};
constexpr std::size_t kMaxActivationPeers = 4;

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

void finish_with_error(WebKitURISchemeRequest* request, int code, const char* text) {
  GErrorPtr error(g_error_new_literal(g_quark_from_static_string("qv-scheme"), code, text));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// A confirm without a kind asks a question; a message without one informs.
GtkMessageType message_type(const std::string& kind, bool confirm) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
}

const char* icon_name(GtkMessageType type) {
  switch (type) {
    case GTK_MESSAGE_WARNING:
      return "dialog-warning";
    case GTK_MESSAGE_ERROR:
      return "dialog-error";
    case GTK_MESSAGE_QUESTION:
      return "dialog-question";
    default:
      return "dialog-information";
  }
}

// GTK 3 message dialogs draw no icon of their type any more: the type's icon goes in front of
// the texts, in the box that holds them.
void add_type_icon(GtkWidget* dialog, GtkMessageType type) {
  GtkWidget* texts = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GtkWidget* row = gtk_widget_get_parent(texts);
  if (!GTK_IS_BOX(row)) return;
  GtkWidget* icon = gtk_image_new_from_icon_name(icon_name(type), GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(row), icon, 0);
  gtk_widget_show(icon);
}

// With a title, the title becomes the primary text and the text goes below it; without one, the
// text moves up and the window is named after the program.
GtkWidget* new_message_dialog(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons,
                              const std::string& title, const std::string& text) {
  const std::string& primary = title.empty() ? text : title;
  // The texts are passed through "%s", because GTK takes a printf format here and a "%" in a file
  // name would be read as a directive.
  GtkWidget* d = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons,
      "%s", primary.c_str());
  if (!title.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.empty() ? "Quillvault" : title.c_str());
  add_type_icon(d, type);
  return d;
}

// The OK button of a confirm that deletes: drawn as destructive, and not the default.
bool names_deletion(const std::optional<std::string>& ok_label) {
  // Case and the space count: "Delete" and "Delete note" match, "Deleted" and "delete" don't.
  return ok_label && (*ok_label == "Delete" || ok_label->starts_with("Delete "));
}

// Connects a one-shot callback to a dialog's "response" signal; the dialog is destroyed after.
// The callback belongs to the connection, so a dialog destroyed without an answer (with its
// parent, or at quit) frees it.
void on_response(GtkWidget* dialog, std::function<void(int)> done) {
  auto* heap = new std::function<void(int)>(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* fn = static_cast<std::function<void(int)>*>(data);
        // Taken out and called after the dialog is gone, so that the callback may open the next
        // dialog without this modal one in its way.
        auto call = std::move(*fn);
        gtk_widget_destroy(GTK_WIDGET(d));
        call(response);
      }),
      heap, [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
      GConnectFlags(0));
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Extensions come without a dot: "md" gives "*.md". The chooser takes over the floating
      // filter.
      std::string pattern = "*." + ext;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// The page's pending reply with its script context: both belong to the main thread, so the
// owner travels there with the answer (or is dropped with the shell's queue at quit).
struct ScriptReply {
  std::thread::id main_thread;
  GObjectPtr<JSCContext> context;
  Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;

  // Dropped elsewhere only after the event loop has ended: WebKit objects are never touched
  // off the main thread, so they go with the process.
  ~ScriptReply() {
    if (std::this_thread::get_id() == main_thread) return;
    (void)context.release();
    (void)reply.release();
  }

  void send(const std::string& json_text) {
    GObjectPtr<JSCValue> value(jsc_value_new_from_json(context.get(), json_text.c_str()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
  }
};

}  // namespace

// A file chooser being shown, with what to call when it answers. The shell holds it until
// then, and releases both with itself when no answer ever comes.
struct GtkShell::Chooser {
  GObjectPtr<GtkFileChooserNative> chooser;
  std::function<void(std::optional<std::string>)> done;
};

// Takes over the caller's reference to `native`. The map entry keeps the chooser alive while it is
// shown, as GTK itself doesn't.
void GtkShell::run_chooser(GtkFileChooserNative* native,
                           std::function<void(std::optional<std::string>)> done) {
  choosers_.emplace(native, std::make_unique<Chooser>(Chooser{
                                GObjectPtr<GtkFileChooserNative>(native), std::move(done)}));
  g_signal_connect(native, "response",
                   G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     auto* self = static_cast<GtkShell*>(data);
                     // The entry leaves the map before the callback runs, so a second response
                     // finds nothing, and `done` may open another chooser.
                     auto node = self->choosers_.extract(GTK_FILE_CHOOSER_NATIVE(d));
                     if (node.empty()) return;
                     // Stays without a value when the user cancels, and when the chosen file has
                     // no local path.
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (GCharPtr name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))})
                         path = name.get();
                     }
                     // The emission holds its own reference until the handler returns.
                     auto run = std::move(node.mapped());
                     run->done(std::move(path));
                   }),
                   this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Must be constructed on the thread that runs GTK's loop: its id is what later calls are compared
// with.
GtkShell::GtkShell() : main_thread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() {
  // A drain still pending would call into the freed shell.
  std::lock_guard lock(queue_mutex_);
  if (drain_source_) g_source_remove(drain_source_);
}

bool GtkShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// One queue for jobs and events, drained in order by one idle callback at a time.
void GtkShell::post_to_main(std::function<void()> job) {
  std::unique_lock lock(queue_mutex_);
  if (stopped_) {
    lock.unlock();
    return;  // the job is dropped here, outside the lock
  }
  queue_.push_back(std::move(job));
  if (drain_source_) return;
  // The lock is held until the id is stored. The idle callback takes the same lock, so it can't
  // clear drain_source_ before this assignment and leave a stale id, which would stop later posts
  // from scheduling a drain.
  drain_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->drain_main_queue();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkShell::drain_main_queue() {
  // Jobs run from a local queue with the lock released, so they may post more. As drain_source_ is
  // already 0, such a job gets a new idle callback and waits for the next round.
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(queue_mutex_);
    jobs.swap(queue_);
    drain_source_ = 0;  // ending now
  }
  for (auto& job : jobs) job();
}

void GtkShell::stop_main_queue() {
  // Destroyed at the end of the method, with the lock free: destroying a job may release objects
  // whose destructors post again.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    stopped_ = true;
    dropped.swap(queue_);
    if (drain_source_) g_source_remove(std::exchange(drain_source_, 0));
  }
  // Removing a timer's source also deletes its Timer, with the job unrun.
  timers_.clear();
}

// Owned by its GLib source, which deletes it when the source is removed; the shell's map uses the
// address only as a key.
struct GtkShell::Timer {
  GtkShell* shell;
  std::chrono::steady_clock::time_point due;
  std::function<void()> job;
};

void GtkShell::post_after(std::chrono::milliseconds delay, std::function<void()> job) {
  // The deadline is fixed here, before the hop to the main thread, so time spent in the queue
  // counts towards the delay: 100 ms with 30 ms in the queue leaves 70.
  auto due = std::chrono::steady_clock::now() + delay;
  run_on_main([this, due, job = std::move(job)]() mutable { arm_timer(due, std::move(job)); });
}

void GtkShell::arm_timer(std::chrono::steady_clock::time_point due, std::function<void()> job) {
  // Rounded up, so that 2.3 ms left waits 3 and doesn't fire early; a deadline already past is set
  // to 0, as a negative number would become a huge unsigned delay.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  auto* timer = new Timer{this, due, std::move(job)};
  guint id =
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long>(0, left.count())),
                         on_timer, timer, [](gpointer t) { delete static_cast<Timer*>(t); });
  timers_.emplace(timer, SourceId(id));
}

// GLib counts from the loop's cached time, which may lag behind the moment of the call: a
// timer that fires early is set again for the rest.
gboolean GtkShell::on_timer(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  GtkShell* self = timer->shell;
  if (auto it = self->timers_.find(timer); it != self->timers_.end()) {
    // The id is forgotten before the entry goes, otherwise the entry's destructor would remove the
    // source that the return value removes anyway. The Timer itself lives until this callback
    // returns, so its job can be moved out below.
    it->second.release();  // ending by itself
    self->timers_.erase(it);
  }
  auto job = std::move(timer->job);
  if (std::chrono::steady_clock::now() < timer->due)
    self->arm_timer(timer->due, std::move(job));
  else
    job();
  return G_SOURCE_REMOVE;
}

// The answer differs by thread: on the main thread a missing window fails at once and `job` isn't
// run; elsewhere the result is ok, and `job` gets a null view if the window is gone by then.
Status<> GtkShell::with_web_view(std::string_view label, std::function<void(WebViewHandle)> job) {
  if (is_main_thread()) {
    Window* w = find(label);
    if (!w) return fail("window not found");
    job(WebViewHandle(w->view));
    return ok();
  }
  post_to_main([this, label = std::string(label), job = std::move(job)] {
    Window* w = find(label);
    job(WebViewHandle(w ? w->view : nullptr));
  });
  return ok();
}

// The payload travels as a bound argument of a fixed function body: no script text is ever
// built from event data.
Status<> GtkShell::emit(std::string_view event, const json::Json& payload) {
  // g_variant_new_string accepts only UTF-8, and this check, given a length, also refuses a name
  // with a NUL inside.
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr))
    return fail("an event name must be UTF-8");
  // The payload is written out once, on the calling thread; each listening window then gets the
  // same text.
  post_to_main([this, name = std::string(event), text = json::dump_compact(payload)] {
    for (auto& [label, win] : windows_) {
      if (!win->bridge || !win->bridge->listens(name)) continue;
      // Built anew for each window, since the call takes over the floating value.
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

// Moves the page from its offscreen window into the real one, once; after that `offscreen` is null
// and further calls return at once.
void GtkShell::adopt_content(Window& win) {
  if (!win.offscreen) return;
  // Removing the overlay drops the container's reference, which may be the only one; ours keeps
  // the page alive until the new container holds it.
  g_object_ref(win.content);
  gtk_container_remove(GTK_CONTAINER(win.offscreen), win.content);
  gtk_container_add(GTK_CONTAINER(win.window), win.content);
  g_object_unref(win.content);
  gtk_widget_destroy(std::exchange(win.offscreen, nullptr));
}

Status<> GtkShell::show_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return fail("window not found");
  adopt_content(*w);
  gtk_widget_show(w->window);
  return ok();
}

// Presenting also shows a hidden window, so the page has to be in place first, as in show_window.
Status<> GtkShell::focus_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return fail("window not found");
  adopt_content(*w);
  gtk_window_present(GTK_WINDOW(w->window));
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return ok();
}

Status<> GtkShell::close_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return fail("window not found");
  gtk_widget_destroy(w->window);  // "destroy" drops the entry
  return ok();
}

// Null while "main" is missing or hidden: dialogs then open without a parent, not tied to a window
// nobody can see.
GtkWindow* GtkShell::dialog_parent() const {
  Window* main = find(kMainWindow);
  if (main && gtk_widget_get_visible(main->window)) return GTK_WINDOW(main->window);
  return nullptr;
}

void GtkShell::message_dialog(const MessageDialog& d, std::function<void()> done) {
  GtkWidget* dialog = new_message_dialog(dialog_parent(), message_type(d.kind, false),
                                         GTK_BUTTONS_NONE, d.title, d.text);
  gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label ? d.ok_label->c_str() : "OK",
                        GTK_RESPONSE_OK);
  // A click, Escape and the close button all count as the answer, so the response isn't looked at.
  on_response(dialog, [done = std::move(done)](int) { done(); });
  gtk_widget_show(dialog);
}

void GtkShell::confirm_dialog(const ConfirmDialog& d, std::function<void(bool)> done) {
  // One custom label is enough to replace GTK's Yes and No pair; the other button then falls back
  // to plain text: an ok_label of "Delete" alone gives "No" and "Delete".
  bool labelled = d.ok_label || d.cancel_label;
  GtkWidget* dialog =
      new_message_dialog(dialog_parent(), message_type(d.kind, true),
                         labelled ? GTK_BUTTONS_NONE : GTK_BUTTONS_YES_NO, d.title, d.text);
  if (labelled) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.value_or("No").c_str(),
                          GTK_RESPONSE_CANCEL);
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.value_or("Yes").c_str(),
                                          GTK_RESPONSE_OK);
    if (names_deletion(d.ok_label)) {
      gtk_style_context_add_class(gtk_widget_get_style_context(ok),
                                  GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
  }
  on_response(dialog, [done = std::move(done)](int r) {
    // Closing the dialog by Escape or its frame gives another response, which counts as no.
    done(r == GTK_RESPONSE_OK || r == GTK_RESPONSE_YES);
  });
  gtk_widget_show(dialog);
}

void GtkShell::open_dialog(const OpenDialog& d,
                           std::function<void(std::optional<std::string>)> done) {
  auto action = d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = d.title.value_or(d.directory ? "Choose a Folder" : "Open");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), dialog_parent(), action, nullptr, nullptr);
  add_filters(GTK_FILE_CHOOSER(chooser), d.filters);
  run_chooser(chooser, std::move(done));
}

void GtkShell::save_dialog(const SaveDialog& d,
                           std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Save", dialog_parent(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  if (d.default_path) {
    fs::path p(*d.default_path);
    if (p.is_absolute())
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), p.c_str());
    else
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), d.default_path->c_str());
  }
  add_filters(GTK_FILE_CHOOSER(chooser), d.filters);
  run_chooser(chooser, std::move(done));
}

Status<> GtkShell::open_url(const std::string& url) {
  GError* raw = nullptr;
  bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw);
  GErrorPtr error(raw);
  if (opened) return ok();
  return fail(error ? std::string(error->message) : std::string("cannot open the URL"));
}

// Opens the folder that holds the item; the item itself isn't selected.
Status<> GtkShell::reveal_item(const fs::path& path) {
  GObjectPtr<GFile> folder(g_file_new_for_path(path.parent_path().c_str()));
  GCharPtr uri(g_file_get_uri(folder.get()));
  return open_url(uri.get());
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
    // After a pick, "changed" has already hidden the entry, so the "closed" that follows does
    // nothing; without this check it would take the focus a second time.
    if (!gtk_widget_get_visible(win->emoji_entry)) return;
    gtk_widget_hide(win->emoji_entry);
    gtk_widget_grab_focus(GTK_WIDGET(win->view));
  };
  // The chooser pops up relative to the entry, which is mapped only after the next layout.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* win = static_cast<Window*>(data);
        // An entry still unmapped, as in a hidden window, has no place for the chooser to point
        // at, so the attempt is undone.
        if (!gtk_widget_get_mapped(win->emoji_entry)) {
          give_back(win);
          return G_SOURCE_REMOVE;
        }
        g_signal_emit_by_name(win->emoji_entry, "insert-emoji");
        // GTK keeps the entry's chooser, a popover, under this key once it has made it.
        auto* chooser = static_cast<GObject*>(
            g_object_get_data(G_OBJECT(win->emoji_entry), "gtk-emoji-chooser"));
        if (!chooser || !GTK_IS_POPOVER(chooser)) {
          give_back(win);  // no chooser to wait for
        } else if (!g_object_get_data(chooser, "qv-closed-handler")) {
          // The key only marks that "closed" is connected: GTK reuses the chooser, and without the
          // mark each opening would add one more handler.
          g_object_set_data(chooser, "qv-closed-handler", chooser);
          g_signal_connect_swapped(
              chooser, "closed",
              G_CALLBACK(+[](gpointer w) { give_back(static_cast<Window*>(w)); }), win);
        }
        return G_SOURCE_REMOVE;
      },
      main);
  return ok();
}

Result<fs::path> GtkShell::resource_dir() const {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot tell the executable's folder: " + ec.message());
  return exe.parent_path();
}

// Injected before the page's own scripts, so they can read __qvMediaBase from the start; it is
// empty when the media server didn't start.
std::string GtkShell::page_script() const {
  // Built from values of this process only (the media server's port and secret).
  std::string script =
      fmt::format("window.__qvMediaBase = \"{}\";\n", media_ ? media_->base_url() : "");
  // `last` starts as null, so the first report is sent whether the page is dark or not; after that
  // only real changes are posted, though other class changes wake the observer too.
  script += R"JS(
document.addEventListener("DOMContentLoaded", function () {
  var root = document.documentElement, last = null;
  var report = function () {
    var dark = root.classList.contains("dark");
    if (dark === last) return;
    last = dark;
    window.webkit.messageHandlers.qvAppearance.postMessage(dark);
  };
  new MutationObserver(report).observe(root, { attributes: true, attributeFilter: ["class"] });
  report();
});
)JS";
  // Plain left clicks on ordinary links stay navigation for on_decide_policy. Links meant for a
  // new window (target "_blank", Ctrl or Shift) are caught here and sent over the bridge like any
  // command, because new windows are refused. Only http, https, mailto and tel addresses pass.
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

// The menu bar and the dialogs take the page's appearance: the page reports whether its root
// element carries "dark" at load and whenever that changes.
void GtkShell::on_page_appearance(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  bool dark = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean was = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &was, nullptr);
  // Written only on a change, as setting it makes GTK restyle its widgets; gboolean is an int,
  // hence the conversion before comparing.
  if (bool(was) != dark)
    g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
}

void GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data) {
  auto* win = static_cast<Window*>(data);
  GCharPtr text(jsc_value_to_json(value, 0));
  // A value that has no JSON form, such as undefined, gives a null text; parsed as empty, it is
  // refused like any other malformed message, so the page still gets an answer.
  auto message = json::parse_strict(text ? text.get() : "");
  // The reply can't be copied but `answer` has to be, so its copies share one pointer to the
  // unique owner. The first call empties it, and a later one finds null and sends nothing.
  auto pending = std::make_shared<std::unique_ptr<ScriptReply>>(new ScriptReply{
      std::this_thread::get_id(),
      GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))),
      decltype(ScriptReply::reply)(webkit_script_message_reply_ref(reply))});
  GtkShell* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(win->view), "qv-shell"));
  // Answered exactly once, from any thread: the owner moves into the main-thread job.
  auto answer = [shell, pending](app::Envelope e) {
    std::shared_ptr<ScriptReply> owner(std::move(*pending));
    shell->run_on_main([owner, text = std::move(e).compact()] {
      if (owner) owner->send(text);
    });
  };
  if (!message) {
    answer(app::envelope(fail(json::Json("a bridge message must be JSON"))));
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
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // FALSE leaves the decision to WebKit, which loads the page. A request without a URI is refused
  // like a foreign one.
  if (uri && std::string_view(uri).starts_with(kAppOrigin)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto path = path_of(webkit_uri_scheme_request_get_uri(request), kAppOrigin);
  if (!path) return finish_with_error(request, 404, "not found");
  auto asset = serve_asset(self->config_->assets, *path);
  if (!asset) return finish_with_error(request, 500, asset.error().c_str());
  // g_bytes_new copies the data, since WebKit reads the stream after this method and its asset are
  // gone.
  GBytesPtr bytes(g_bytes_new(asset->bytes.data(), asset->bytes.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), asset->media_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Files on disk for images and fetch, inside the run-time scope only.
void GtkShell::on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  auto path = path_of(webkit_uri_scheme_request_get_uri(request), kAssetOrigin);
  if (!path) return finish_with_error(request, 404, "not found");
  // Only the path that resolve returns is opened, not the one the page asked for.
  auto file = self->asset_scope().resolve(*path);
  if (!file) {
    const auto& refusal = file.error();
    return finish_with_error(request, platform::AssetScope::http_status(refusal.code),
                             refusal.text.c_str());
  }
  std::error_code ec;
  auto size = fs::file_size(*file, ec);
  GObjectPtr<GFile> gfile(g_file_new_for_path(file->c_str()));
  GObjectPtr<GFileInputStream> stream(ec ? nullptr : g_file_read(gfile.get(), nullptr, nullptr));
  if (!stream) return finish_with_error(request, 404, "not found");
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream.get()), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              std::string(file_media_type(*file)).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

GObjectPtr<WebKitUserContentManager> GtkShell::bridge_content_manager(Window& win) {
  GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  // The bridge exists before its handler is connected, because on_script_message goes straight to
  // it.
  win.bridge = std::make_unique<app::Bridge>(*this, *dispatcher, *config_, win.label);
  // Signals are connected before the handlers are registered; WebKit could otherwise deliver a
  // message nobody listens to.
  g_signal_connect(ucm.get(), "script-message-with-reply-received::qv",
                   G_CALLBACK(on_script_message), &win);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "qv", nullptr);
  g_signal_connect(ucm.get(), "script-message-received::qvAppearance",
                   G_CALLBACK(on_page_appearance), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm.get(), "qvAppearance");
  std::string script = page_script();
  Owned<WebKitUserScript, webkit_user_script_unref> user_script(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(ucm.get(), user_script.get());
  return ucm;
}

void GtkShell::remember_geometry(Window& win) {
  if (!window_state_) return;
  GtkWindow* w = GTK_WINDOW(win.window);
  GdkWindow* gdk = gtk_widget_get_window(win.window);
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  // A maximised window keeps its last normal size: with 900 x 600 at (40, 30) remembered,
  // maximising only turns the flag on, so un-maximising in a later run can return to 900 x 600.
  auto previous = window_state_->restore(win.label);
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
  // Moving or resizing a window fires many events; each one replaces the timer, so that the file
  // is written once, 400 ms after the last. Events at 0, 100 and 200 ms give one save at 600.
  save_timer_.reset(g_timeout_add(
      kSaveDelayMs,
      +[](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        shell->save_timer_.release();
        shell->save_window_state();
        return G_SOURCE_REMOVE;
      },
      this));
}

// Called by the timer, when "main" closes and after the loop. A failed write is only reported, as
// the program can go on without it.
void GtkShell::save_window_state() {
  if (!window_state_) return;
  if (auto saved = window_state_->save(); !saved)
    std::fprintf(stderr, "Quillvault: window state not saved: %s\n", saved.error().c_str());
}

GtkShell::Window& GtkShell::create_window(GtkApplication* application, const app::WindowConfig& c) {
  auto owned = std::make_unique<Window>();
  Window& win = *owned;
  win.label = c.label;
  // The map holds the Window by pointer, so `win` keeps its address after the move; the signal
  // handlers below get that address as their data.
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
  // The menu bar belongs to "main"; the splash is a bare tile.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), c.label == kMainWindow);
  // Prepending in reverse keeps the icons in order. The list borrows the pixbufs from icons_, so
  // only its links are freed.
  GList* icons = nullptr;
  for (auto it = icons_.rbegin(); it != icons_.rend(); ++it)
    icons = g_list_prepend(icons, it->get());
  gtk_window_set_icon_list(w, icons);
  g_list_free(icons);

  // The splash page gets no bridge at all; "main" gets the bridge and the opener's script.
  bool bridged = c.label == kMainWindow && dispatcher;
  GObjectPtr<WebKitUserContentManager> ucm =
      bridged ? bridge_content_manager(win)
              : GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
  // The view is a floating widget: the container it goes into below takes it.
  win.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                          "user-content-manager", ucm.get(), nullptr));
  // on_script_message gets only the Window as data and finds the shell through this key.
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
    // The entry has to be visible and mapped for the chooser, so it is made transparent rather
    // than hidden when in use; no_show_all keeps the show_all below from revealing it before it is
    // needed.
    win.emoji_entry = gtk_entry_new();
    gtk_widget_set_halign(win.emoji_entry, GTK_ALIGN_START);
    gtk_widget_set_valign(win.emoji_entry, GTK_ALIGN_START);
    gtk_widget_set_opacity(win.emoji_entry, 0.0);
    gtk_widget_set_no_show_all(win.emoji_entry, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), win.emoji_entry);
    g_signal_connect(win.emoji_entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer data) {
                       auto* target = static_cast<Window*>(data);
                       // Copied, because clearing the entry changes the text GTK returned.
                       // Clearing also fires "changed" again, and the test for empty text ends
                       // that second call.
                       std::string text = gtk_entry_get_text(GTK_ENTRY(e));
                       if (text.empty()) return;
                       gtk_entry_set_text(GTK_ENTRY(e), "");
                       gtk_widget_hide(target->emoji_entry);
                       gtk_widget_grab_focus(GTK_WIDGET(target->view));
                       webkit_web_view_execute_editing_command_with_argument(
                           target->view, "InsertText", text.c_str());
                     }),
                     &win);
  }
  win.content = overlay;
  gtk_widget_show_all(overlay);

  // The store itself leaves the windows on its deny list alone.
  if (window_state_) {
    // Applied while the window is still hidden: the default size has an effect only before the
    // first showing, and here it replaces the configured one.
    if (auto g = window_state_->restore(c.label)) {
      gtk_window_set_default_size(w, g->width, g->height);
      gtk_window_move(w, g->x, g->y);
      gtk_window_set_decorated(w, g->decorated);
      if (g->maximized) gtk_window_maximize(w);
      if (g->fullscreen) gtk_window_fullscreen(w);
    }
    auto remember = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
      auto* pair = static_cast<std::pair<GtkShell*, Window*>*>(data);
      pair->first->remember_geometry(*pair->second);
      return FALSE;
    };
    using Target = std::pair<GtkShell*, Window*>;
    for (const char* signal : {"configure-event", "window-state-event"}) {
      g_signal_connect_data(
          window, signal, G_CALLBACK(remember), new Target(this, &win),
          [](gpointer p, GClosure*) { delete static_cast<Target*>(p); }, GConnectFlags(0));
    }
  }

  // A page that is never on screen lays out at no size and draws nothing, so a window shown
  // later would come up blank until the page has laid out and drawn anew: the hidden window's
  // page is drawn offscreen at the window's size meanwhile.
  if (c.visible) {
    gtk_container_add(GTK_CONTAINER(window), overlay);
  } else {
    int width = c.width, height = c.height;
    // Asks for the default size rather than using the configured one, since restored geometry may
    // have replaced it.
    gtk_window_get_default_size(w, &width, &height);
    win.offscreen = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(win.offscreen), width, height);
    gtk_container_add(GTK_CONTAINER(win.offscreen), overlay);
    gtk_widget_show(win.offscreen);
  }

  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto* self = static_cast<GtkShell*>(data);
                     for (auto it = self->windows_.begin(); it != self->windows_.end(); ++it) {
                       if (it->second->window != widget) continue;
                       // The offscreen window is a toplevel of its own and wouldn't go with this
                       // one.
                       if (it->second->offscreen) gtk_widget_destroy(it->second->offscreen);
                       // Read before the erase, which frees the Window with its bridge and
                       // invalidates `it`; for the same reason the loop is left right after.
                       bool main = it->first == kMainWindow;
                       self->windows_.erase(it);
                       // Closing "main" quits, also while the splash is still up.
                       if (main) {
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

// The order counts: the schemes are registered before a view can load from them, the media server
// starts before page_script asks for its address, the state store is ready before windows are
// restored, and install_menu fills icons_ before create_window reads them. `config` is kept by
// address and must outlive its use here.
Status<> GtkShell::create_windows(GtkApplication* application, const app::AppConfig& config) {
  application_ = application;
  config_ = &config;
  auto data = platform::app_data_dir();
  auto cache = platform::app_cache_dir();
  if (!data || !cache) return fail("no data or cache folder for the web view");
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", (*data / "webview").c_str(), "base-cache-directory",
      (*cache / "webview").c_str(), nullptr));
  context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  for (const char* scheme : {kAppScheme, kAssetScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context_.get(), kAppScheme, on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context_.get(), kAssetScheme, on_asset_scheme, this,
                                         nullptr);

  // Not fatal: without the server the pages get an empty media address.
  auto media = MediaServer::start(asset_scope());
  if (media)
    media_ = std::move(media).value();
  else
    std::fprintf(stderr, "Quillvault: %s\n", media.error().c_str());

  if (plugins.window_state) {
    auto config_dir = platform::app_config_dir();
    // Without a config folder window_state_ stays null, and the windows open with their configured
    // geometry.
    if (config_dir)
      window_state_ = std::make_unique<WindowStateStore>(*config_dir / "window-state.json",
                                                         plugins.window_state->denylist);
  }
  install_menu(application);
  for (const auto& w : config.windows) create_window(application, w);
  return ok();
}

void GtkShell::present_front_window(const std::string& startup_id) {
  Window* main = find(kMainWindow);
  Window* splash = find(kSplashWindow);
  // While the splash is up and "main" still hidden, as when a second launch comes during start-up,
  // the splash is raised; a hidden "main" without a splash is shown.
  Window* front = main && (gtk_widget_get_visible(main->window) || !splash) ? main : splash;
  if (!front) return;
  adopt_content(*front);
  GtkWindow* w = GTK_WINDOW(front->window);
  // Set before presenting, since GTK uses the id when it asks for the focus.
  if (!startup_id.empty()) gtk_window_set_startup_id(w, startup_id.c_str());
  gtk_window_present(w);
}

// Members are destroyed in reverse order, so both sources are removed before the connection they
// watch is closed. GLib would otherwise poll a closed descriptor.
struct ActivationService::Peer {
  ActivationService* service;
  ActivationPeer peer;
  SourceId watch;
  SourceId deadline;
};

ActivationService::ActivationService(ActivationListener listener, OnRequest on_request)
    : listener_(std::move(listener)), on_request_(std::move(on_request)) {
  watch_.reset(g_unix_fd_add(listener_.fd(), G_IO_IN, on_listener, this));
}

gboolean ActivationService::on_listener(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<ActivationService*>(data);
  // Takes in all waiting connections, not one per wake-up. With four peers held, a fifth is
  // accepted and closed at once, so its launch needn't sit out the full wait.
  while (auto accepted = self->listener_.accept()) {
    if (self->peers_.size() >= kMaxActivationPeers) continue;  // closed: enough are waiting
    // Created with empty sources, because both callbacks need its final address. They can't run
    // before it is in the map: the loop dispatches them only after this method returns.
    auto owned = std::make_unique<Peer>(Peer{self, std::move(*accepted), {}, {}});
    Peer* peer = owned.get();
    peer->watch.reset(
        g_unix_fd_add(peer->peer.fd(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_peer, peer));
    peer->deadline.reset(
        g_timeout_add(static_cast<guint>(kActivationWait.count()), on_peer_deadline, peer));
    self->peers_.emplace(peer, std::move(owned));
  }
  return G_SOURCE_CONTINUE;
}

gboolean ActivationService::on_peer(gint, GIOCondition, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  ActivationService* self = peer->service;
  auto progress = peer->peer.read();
  // An incomplete request keeps the watch; the deadline goes on running and isn't extended.
  if (progress == ActivationPeer::Progress::Waiting) return G_SOURCE_CONTINUE;
  // Copied out, as the erase below frees the peer. The erase also removes the deadline, and the
  // callback runs last, with the peer's place already free.
  ActivationRequest request = peer->peer.request();
  peer->watch.release();  // ending by itself
  self->peers_.erase(peer);
  if (progress == ActivationPeer::Progress::Received) self->on_request_(request);
  return G_SOURCE_REMOVE;
}

gboolean ActivationService::on_peer_deadline(gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  // The same order as in on_peer with the roles swapped: this source ends by itself, and the erase
  // removes the watch.
  peer->deadline.release();
  peer->service->peers_.erase(peer);
  return G_SOURCE_REMOVE;
}

void GtkDesktop::listen_for_activation() {
  auto folder = private_runtime_dir();
  auto listener = folder ? ActivationListener::listen(*folder / kActivationSocketName)
                         : Result<ActivationListener>(fail(folder.error()));
  if (!listener) {
    std::fprintf(stderr, "Quillvault: a second launch cannot reach this one: %s\n",
                 listener.error().c_str());
    return;
  }
  activation_ = std::make_unique<ActivationService>(
      std::move(listener).value(),
      [this](const ActivationRequest& r) { shell_.present_front_window(r.startup_id); });
}

// The launcher's token lets the desktop hand the focus over: Wayland's activation token, else
// the X11 startup-notification id.
void GtkDesktop::signal_running_instance() {
  std::fputs("Quillvault is already running.\n", stderr);
  const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
  // An empty variable counts as unset. If neither is set, the request carries an empty token.
  if (!token || !*token) token = std::getenv("DESKTOP_STARTUP_ID");
  auto folder = private_runtime_dir();
  auto asked = folder ? request_activation(*folder / kActivationSocketName, token ? token : "",
                                           kActivationWait)
                      : Status<>(fail(folder.error()));
  if (!asked)
    std::fprintf(stderr, "Quillvault: its window cannot be brought forward: %s\n",
                 asked.error().c_str());
}

void GtkDesktop::on_activate(GtkApplication* application, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  // GApplication may signal activation more than once; the windows and the hook belong to the
  // first.
  if (self->activated_) return;
  self->activated_ = true;
  if (auto made = self->shell_.create_windows(application, *self->config_); !made) {
    // A signal handler can't return an error, so it is kept for run, which reports it once the
    // quit has ended the loop.
    self->failure_ = made.error();
    g_application_quit(G_APPLICATION(application));
    return;
  }
  if (self->setup_hook_) self->setup_hook_();
}

Result<int> GtkDesktop::run(const app::AppConfig& config) {
  config_ = &config;
  // NON_UNIQUE turns off GApplication's own single-instance handling; a second launch is dealt
  // with through the activation socket.
  GObjectPtr<GtkApplication> application(
      gtk_application_new(config.identifier.c_str(), G_APPLICATION_NON_UNIQUE));
  if (!application) return fail("the GTK application cannot be created");
  // The desktop entry's name and StartupWMClass, the window's WM_CLASS and its Wayland app id
  // all carry the identifier, so the desktop ties the window to its entry and icon. GTK's
  // start-up sets the class from the program name (capitalised), so ours goes in after it.
  g_set_prgname(config.identifier.c_str());
  g_signal_connect(application.get(), "startup", G_CALLBACK(+[](GApplication*, gpointer id) {
                     gdk_set_program_class(static_cast<const char*>(id));
                   }),
                   const_cast<char*>(config.identifier.c_str()));
  g_set_application_name(config.product_name.c_str());
  g_signal_connect(application.get(), "activate", G_CALLBACK(on_activate), this);
  // Only the program name: the toolkit must not parse (and refuse) our arguments.
  char program[] = "quillvault";
  char* argv[] = {program, nullptr};
  int status = g_application_run(G_APPLICATION(application.get()), 1, argv);
  // Jobs and timers left over are dropped, since the windows they would act on may be gone. The
  // save afterwards writes geometry changed since the last timer, also when the program quit
  // without closing "main".
  shell_.stop_main_queue();
  shell_.save_window_state();
  // A start that failed ends with a quit, whose status says nothing of it, so the stored failure
  // is checked first.
  if (!failure_.empty()) return fail(failure_);
  return status;
}

}  // namespace qv::shell::gtk

#include "shell_backends/gtk/desktop_factory.h"

namespace qv::shell::gtk {

std::unique_ptr<app::Desktop> make_desktop() { return std::make_unique<GtkDesktop>(); }

}  // namespace qv::shell::gtk
