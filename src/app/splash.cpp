// The splash hand-over: shows window "main" and closes the splash, at once or from a timer of
// the shell's event loop that waits out the minimum.
#include "app/splash.h"

namespace qv::app {

void show_main_close_splash(App& app) {
  shell::Shell& shell = app.shell();
  shell.run_on_main([&shell] {
    if (!shell.has_window(shell::kMainWindow)) return;
    (void)shell.show_window(shell::kMainWindow);
    (void)shell.focus_window(shell::kMainWindow);
  });
  // Closing is always queued, never done inside the caller.
  shell.post_to_main([&shell] {
    if (shell.has_window(shell::kSplashWindow)) (void)shell.close_window(shell::kSplashWindow);
  });
}

Status<> finish_splash(App& app) {
  auto elapsed = std::chrono::steady_clock::now() - app.launched_at().instant();
  if (elapsed >= kSplashMinimum) {
    show_main_close_splash(app);
    return ok();
  }
  // Rounded up to the timer's unit, so never a moment before the minimum.
  auto rest = std::chrono::ceil<std::chrono::milliseconds>(kSplashMinimum - elapsed);
  app.shell().post_after(rest, [&app] { show_main_close_splash(app); });
  return ok();
}

void start_splash_fallback(App& app, std::chrono::milliseconds after) {
  app.shell().post_after(after, [&app] { show_main_close_splash(app); });
}

}  // namespace qv::app
