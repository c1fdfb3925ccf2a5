// The splash hand-over: shows window "main" and closes the splash, at once or from a thread that
// waits out the minimum.
#include "app/splash.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qv::app {

namespace {

// A thread that cannot be started is a broken invariant: stop the process.
template <class F>
void spawn_detached(F job) {
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace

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
  auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(kSplashMinimum - elapsed);
  spawn_detached([&app, rest] {
    std::this_thread::sleep_for(rest);
    show_main_close_splash(app);
  });
  return ok();
}

void start_splash_fallback(App& app, std::chrono::nanoseconds after) {
  spawn_detached([&app, after] {
    std::this_thread::sleep_for(after);
    show_main_close_splash(app);
  });
}

}  // namespace qv::app
