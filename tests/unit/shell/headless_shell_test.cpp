// The headless shell's main thread: posted and timed jobs, and the web-view step it cannot do.
#include "shell_backends/headless/headless_shell.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qv::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HeadlessShell, TimedJobsRunOnTheMainThreadInDueOrderAndNeverEarly) {
  HeadlessShell shell;
  struct Ran {
    std::string name;
    bool on_main;
    bool early;
  };
  std::vector<Ran> ran;
  auto job = [&](std::string name, Clock::time_point due) {
    return [&, name, due] { ran.push_back({name, shell.is_main_thread(), Clock::now() < due}); };
  };
  auto t0 = Clock::now();
  shell.post_after(60ms, job("late", t0 + 60ms));
  shell.post_after(20ms, job("soon", t0 + 20ms));
  shell.post_after(0ms, job("due", t0));
  shell.post_to_main(job("posted", t0));
  std::thread other([&] {
    auto at = Clock::now();
    shell.post_after(30ms, job("from another thread", at + 30ms));
  });
  other.join();
  shell.run_until([&] { return ran.size() == 5; });

  // Queued jobs first, then timers as they fall due (the other thread's lands anywhere after).
  std::vector<std::string> order;
  for (const auto& r : ran)
    if (r.name != "from another thread") order.push_back(r.name);
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "due", "soon", "late"}));
  for (const auto& r : ran) {
    EXPECT_TRUE(r.on_main) << r.name;
    EXPECT_FALSE(r.early) << r.name;
  }
}

TEST(HeadlessShell, HasNoWebViewToLend) {
  HeadlessShell shell;
  shell.add_window("main", true);
  bool ran = false;
  auto lent = shell.with_web_view("main", [&](WebViewHandle) { ran = true; });
  ASSERT_FALSE(lent);
  EXPECT_EQ(lent.error(), "a headless shell has no web view");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qv::shell
