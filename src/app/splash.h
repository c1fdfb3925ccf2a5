// The hand-over from the splash window to window "main": never earlier than 5 s after launch
// when the interface reports its mount, and unconditionally 15 s after set-up.
#pragma once

#include <chrono>

#include "app/app.h"
#include "app/launched_at.h"
#include "util/result.h"

namespace qv::app {

inline constexpr std::chrono::seconds kSplashMinimum{5};
inline constexpr std::chrono::seconds kSplashFallback{15};

// Shows and focuses "main" (at once on the main thread, posted otherwise) and posts the close
// of "splashscreen". Missing windows are skipped; failures are dropped. Any thread.
void show_main_close_splash(App& app);

// The interface has mounted: hands over now when 5 s have passed since LaunchedAt, else from a
// timer of the shell's event loop when they have. Returns at once in both cases. The timers
// of this file hold `app`, which must outlive the event loop.
Status<> finish_splash(App& app);

// Sets the timer that hands over 15 s (`after`) from now in any case.
void start_splash_fallback(App& app, std::chrono::milliseconds after = kSplashFallback);

}  // namespace qv::app
