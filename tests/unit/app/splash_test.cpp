// The splash hand-over and the small commands around it, on the headless shell.
#include "app/splash.h"

#include <gtest/gtest.h>

#include "ai/ai_control.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "pmd3/backup_control.h"
#include "shell_backends/headless/headless_shell.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// Checks when the main window replaces the splash, on a headless shell whose posted jobs run while
// run_until() pumps them. The finish_splash command and a timed fallback lead to the same result:
// main is shown and focused, and the splash is closed by a queued job. Setting the launch time
// into the past selects an immediate or a delayed swap without long waits. The last test sends the
// cancel and picker commands through the same dispatcher.
class SplashTest : public ::testing::Test {
 protected:
  SplashTest() {
    shell.add_window("main", false);
    shell.add_window("splashscreen", true);
  }
  Answer invoke(const std::string& name) {
    // The callback writes to a local by reference, so this helper suits only commands that answer
    // before dispatch returns.
    std::optional<Answer> answer;
    dispatcher.invoke(name, Json::object(), [&](Answer a) { answer = std::move(a); });
    EXPECT_TRUE(answer) << name << " answers before dispatch returns";
    return std::move(*answer);
  }
  // Runs posted jobs until the splash is gone.
  void run_until_handed_over() { shell.run_until([&] { return !shell.has_window("splashscreen"); }); }

  shell::HeadlessShell shell;
  // The app is built from the shell and the dispatcher from the app, so the order of these members
  // matters.
  App app{shell};
  Dispatcher dispatcher{app, app::command_table()};
};

TEST_F(SplashTest, LateMountHandsOverAtOnce) {
  app.launched_at().set(std::chrono::steady_clock::now() - 7s);
  Answer a = invoke("finish_splash");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value(), Json(nullptr));
  EXPECT_TRUE(shell.window_visible("main")) << "shown inside the call on the main thread";
  EXPECT_EQ(shell.focus_count("main"), 1);
  EXPECT_TRUE(shell.has_window("splashscreen")) << "the close is queued, never done inline";
  run_until_handed_over();
  EXPECT_FALSE(shell.has_window("splashscreen"));
}

TEST_F(SplashTest, EarlyMountWaitsForFiveSecondsAfterLaunch) {
  // Launched 4.7 s ago: the answer comes at once, the swap about 0.3 s later.
  app.launched_at().set(std::chrono::steady_clock::now() - 4700ms);
  ASSERT_TRUE(invoke("finish_splash").ok());
  EXPECT_FALSE(shell.window_visible("main"));
  run_until_handed_over();
  EXPECT_TRUE(shell.window_visible("main"));
  // Only a lower bound is checked, since a busy machine may make the swap late but nothing may
  // make it early.
  EXPECT_GE(std::chrono::steady_clock::now() - app.launched_at().instant(), kSplashMinimum);
}

TEST_F(SplashTest, TheFallbackHandsOverWithoutAMount) {
  app.launched_at().set(std::chrono::steady_clock::now());
  // No finish_splash is sent, so the 50 ms timer alone must bring about the swap.
  start_splash_fallback(app, 50ms);
  EXPECT_FALSE(shell.window_visible("main"));
  run_until_handed_over();
  EXPECT_TRUE(shell.window_visible("main"));
  EXPECT_EQ(shell.focus_count("main"), 1);
}

TEST_F(SplashTest, ASecondHandOverOnlyFocusesMainAgain) {
  app.launched_at().set(std::chrono::steady_clock::now() - 10s);
  ASSERT_TRUE(invoke("finish_splash").ok());
  run_until_handed_over();
  ASSERT_TRUE(invoke("finish_splash").ok());
  bool drained = false;
  // The splash is already gone, so waiting for that would return at once. This marker is posted
  // after the second hand-over, and its turn comes once the jobs queued before it have run.
  shell.post_to_main([&] { drained = true; });
  shell.run_until([&] { return drained; });
  EXPECT_EQ(shell.focus_count("main"), 2);
  EXPECT_TRUE(shell.window_visible("main"));
}

TEST_F(SplashTest, MissingWindowsAreSkipped) {
  shell::HeadlessShell bare;
  App lone(bare);
  show_main_close_splash(lone);
  bool drained = false;
  bare.post_to_main([&] { drained = true; });
  bare.run_until([&] { return drained; });
  EXPECT_FALSE(bare.has_window("main"));
}

TEST_F(SplashTest, CancelAndPaletteCommands) {
  uint64_t before = app.ai_control().current();
  EXPECT_EQ(invoke("cancel_ai_summary").value(), Json(nullptr));
  EXPECT_EQ(invoke("cancel_ai_summary").value(), Json(nullptr));
  // Each cancel advances the counter by one even with no summary running, so two calls give before
  // + 2.
  EXPECT_EQ(app.ai_control().current(), before + 2);
  EXPECT_EQ(invoke("cancel_backup").value(), Json(nullptr)) << "no backup runs: nothing to do";
  auto run = app.backup_control().begin("DEV");
  ASSERT_TRUE(run);
  EXPECT_EQ(invoke("cancel_backup").value(), Json(nullptr));
  // The run begun above gives this cancel a signal to set, and consume() returning true shows that
  // it arrived.
  EXPECT_TRUE((*run)->signal().consume());
  EXPECT_EQ(invoke("open_emoji_picker").value(), Json(nullptr));
  EXPECT_EQ(shell.opener_log(), std::vector<std::string>{"emoji"});
}

}  // namespace
}  // namespace qv::app
