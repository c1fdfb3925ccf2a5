// Printing a window's page with WebKitGTK's print operation: into a PDF file through GTK's
// virtual PDF printer ("Print to File", whatever the locale calls it), or through the print
// dialog, which runs a nested main loop and so opens only after the command has its answer.
#include <memory>

#include <gtk/gtkunixprint.h>

#include "shell_backends/gtk/gtk_shell.h"

namespace qv::shell::gtk {
namespace {

constexpr char kNotReady[] = "The window isn't ready to print.";
constexpr char kCannotPrint[] = "This page can't be printed right now.";
constexpr char kBadPath[] = "The save path isn't valid.";

using Report = std::function<void(Status<>)>;

// One print job: the operation with what to call when it ends. Freed at its "finished" signal.
struct Job {
  GObjectPtr<WebKitPrintOperation> operation;
  Report finished;
  std::string failure;
};

void watch(Job* job) {
  g_signal_connect(job->operation.get(), "failed",
                   G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                     static_cast<Job*>(data)->failure =
                         error && error->message ? error->message : "the print job failed";
                   }),
                   job);
  g_signal_connect(job->operation.get(), "finished",
                   G_CALLBACK(+[](WebKitPrintOperation* operation, gpointer data) {
                     std::unique_ptr<Job> job(static_cast<Job*>(data));
                     g_signal_handlers_disconnect_by_data(operation, data);
                     auto report = std::move(job->finished);
                     Status<> outcome = job->failure.empty() ? ok() : Status<>(fail(job->failure));
                     // The emission holds its own reference while the job goes.
                     job.reset();
                     if (report) report(std::move(outcome));
                   }),
                   job);
}

// The search for the PDF printer, then the job; the view is kept alive for it.
struct PdfSearch {
  GObjectPtr<WebKitWebView> view;
  std::string uri;
  Report started;
  Report finished;
  bool found = false;
};

void print_to_pdf(PdfSearch& search, GtkPrinter* printer) {
  GObjectPtr<GtkPrintSettings> settings(gtk_print_settings_new());
  gtk_print_settings_set_printer(settings.get(), gtk_printer_get_name(printer));
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, search.uri.c_str());
  auto* job =
      new Job{GObjectPtr<WebKitPrintOperation>(webkit_print_operation_new(search.view.get())),
              std::move(search.finished),
              {}};
  if (!job->operation) {
    delete job;
    search.started(fail(kCannotPrint));
    return;
  }
  webkit_print_operation_set_print_settings(job->operation.get(), settings.get());
  watch(job);
  // The job may end inside this call already; `finished` then comes before `started`.
  webkit_print_operation_print(job->operation.get());
  search.started(ok());
}

Status<> open_print_dialog(GtkWidget* toplevel, WebKitWebView* view, Report finished) {
  auto* job = new Job{
      GObjectPtr<WebKitPrintOperation>(webkit_print_operation_new(view)), std::move(finished), {}};
  if (!job->operation) {
    delete job;
    return fail(kCannotPrint);
  }
  watch(job);
  struct Pending {
    Job* job;
    GObjectPtr<GtkWidget> window;
  };
  auto* pending = new Pending{job, GObjectPtr<GtkWidget>(GTK_WIDGET(g_object_ref(toplevel)))};
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        // A cancelled dialog ends the operation with "finished", which frees the job.
        GObjectPtr<WebKitPrintOperation> keep(
            WEBKIT_PRINT_OPERATION(g_object_ref(p->job->operation.get())));
        auto response = webkit_print_operation_run_dialog(keep.get(), GTK_WINDOW(p->window.get()));
        (void)response;  // printing or not, nothing waits for the choice
        return G_SOURCE_REMOVE;
      },
      pending, nullptr);
  return ok();
}

}  // namespace

void GtkShell::run_print_operation(WebViewHandle handle,
                                   const std::optional<std::string>& save_path, Report started,
                                   Report finished) {
  std::string uri;
  if (save_path) {
    if (save_path->find('\0') != std::string::npos || !g_path_is_absolute(save_path->c_str()))
      return started(fail(kBadPath));
    GCharPtr made(g_filename_to_uri(save_path->c_str(), nullptr, nullptr));
    if (!made) return started(fail(kBadPath));
    uri = made.get();
  }
  WebKitWebView* view = web_view_of(handle);
  GtkWidget* toplevel = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  if (!toplevel || !gtk_widget_is_toplevel(toplevel)) return started(fail(kNotReady));
  if (!save_path) {
    return started(open_print_dialog(toplevel, view, std::move(finished)));
  }
  auto* search = new PdfSearch{GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view))),
                               std::move(uri), std::move(started), std::move(finished)};
  gtk_enumerate_printers(
      +[](GtkPrinter* printer, gpointer data) -> gboolean {
        auto* s = static_cast<PdfSearch*>(data);
        if (s->found || !gtk_printer_is_virtual(printer) || !gtk_printer_accepts_pdf(printer))
          return FALSE;
        s->found = true;
        print_to_pdf(*s, printer);
        return TRUE;
      },
      search,
      +[](gpointer data) {
        std::unique_ptr<PdfSearch> s(static_cast<PdfSearch*>(data));
        if (!s->found) s->started(fail(kCannotPrint));
      },
      FALSE);
}

}  // namespace qv::shell::gtk
