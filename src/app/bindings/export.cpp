// Command bindings of exports: the key cache and the blocking pool for the attachment commands
// and text files, and the invoking window's main-thread print step for printing and PDF.
#include "app/bindings/bindings.h"
#include "backup/key_cache.h"
#include "export/attachments.h"
#include "export/print.h"
#include "export/text_file.h"

namespace qv::app::bindings {
namespace {

Result<Unit> export_attachment(const Context& ctx, std::string udid, std::string path,
                               std::string dest) {
  return run_blocking(ctx.app.blocking(), [&keys = ctx.app.backup_keys(), udid, path, dest] {
    return export_::export_attachment(keys, udid, path, dest);
  });
}

Result<std::string> video_thumbnail(const Context& ctx, std::string udid, std::string path,
                                    std::optional<std::string> mime) {
  (void)mime;  // whatever the file is, ffmpeg is asked for a frame
  return run_blocking(ctx.app.blocking(), [&keys = ctx.app.backup_keys(), udid, path] {
    return export_::video_thumbnail(keys, udid, path);
  });
}

Result<Unit> save_text_file(const Context& ctx, std::string path, std::string contents) {
  return run_blocking(ctx.app.blocking(), [path = std::move(path), contents = std::move(contents)] {
    return export_::save_text_file(path, contents);
  });
}

// The print step of the invoking window: the shell's print operation on the main thread, with
// the window's web view, behind the guard that turns an exception into `failure_prefix` text.
export_::SchedulePrint print_step(const Context& ctx, std::string failure_prefix) {
  shell::Shell& shell = ctx.app.shell();
  return [&shell, window = ctx.window, failure_prefix = std::move(failure_prefix)](
             std::optional<std::string> save_path, export_::PrintStarted started,
             export_::PrintFinished finished) {
    return shell.with_web_view(window, [&shell, failure_prefix, save_path = std::move(save_path),
                                        started, finished](shell::WebViewHandle view) {
      export_::guard_print_start(failure_prefix, started, [&] {
        shell.run_print_operation(view, save_path, started, finished);
      });
    });
  };
}

Result<Unit> print_page(const Context& ctx) {
  return export_::print_page(print_step(ctx, "Printing failed: "));
}

Result<Unit> export_pdf(const Context& ctx, std::string path) {
  return export_::export_pdf(path, print_step(ctx, "PDF export failed: "));
}

}  // namespace

std::vector<Command> export_commands() {
  return {
      command<export_attachment>("export_attachment", Runs::Task, "udid", "path", "dest"),
      command<video_thumbnail>("video_thumbnail", Runs::Task, "udid", "path", "mime"),
      command<save_text_file>("save_text_file", Runs::Task, "path", "contents"),
      command<print_page>("print_page", Runs::Task),
      command<export_pdf>("export_pdf", Runs::Task, "path"),
  };
}

}  // namespace qv::app::bindings
