// Start-up: the flags, the clean-up, the single-instance lock, the order of assembly and the
// failure of the configuration thread; the desktop is a recorder, the rest is real.
#include "app/run.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "ai/ai_control.h"
#include "app/launched_at.h"
#include "backup/scratch.h"
#include "messages/search/index_cleanup.h"
#include "platform/instance_lock.h"
#include "shell_backends/headless/headless_shell.h"
#include "support/test_support.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// Drives start_mode() and start() with made-up argument lists and a desktop that writes each
// request into a list, so the order of start-up can be compared as plain strings. The fixture
// plants a decrypted scratch file and a search index in a sandbox, and whether they survive shows
// if the clean-up ran. A normal start cleans, assembles and runs, a second instance only signals
// the first, and the flag modes ask nothing of the desktop. Cases that end the process run as
// death tests in a child.
TEST(StartMode, FlagsMatchWholeArgumentsExactly) {
  struct Case {
    std::vector<std::string> args;
    StartMode mode;
  };
  // The install flag wins over the self-test flag in either order, and element 0 is examined too,
  // so a list holding only --install-driver selects it. A value suffix, a trailing space, other
  // case or a single dash makes a different argument, which leaves the mode at Normal.
  const Case cases[] = {
      {{"quillvault"}, StartMode::Normal},
      {{"quillvault", "--install-driver"}, StartMode::InstallDriver},
      {{"quillvault", "a", "b", "--install-driver"}, StartMode::InstallDriver},
      {{"--install-driver"}, StartMode::InstallDriver},
      {{"quillvault", "--pmd3-selftest"}, StartMode::Selftest},
      {{"quillvault", "--pmd3-selftest", "--install-driver"}, StartMode::InstallDriver},
      {{"quillvault", "--install-driver", "--pmd3-selftest"}, StartMode::InstallDriver},
      {{"quillvault", "--install-driver=1"}, StartMode::Normal},
      {{"quillvault", "--install-driver "}, StartMode::Normal},
      {{"quillvault", "--Install-Driver"}, StartMode::Normal},
      {{"quillvault", "--pmd3-selftest=yes"}, StartMode::Normal},
      {{"quillvault", "-install-driver"}, StartMode::Normal},
      {{"quillvault", "\xff--install-driver\xfe"}, StartMode::Normal},
      {{"quillvault", ""}, StartMode::Normal},
  };
  for (const auto& c : cases) {
    // The pointers borrow the strings of a const case, so the cast is valid only as long as
    // start_mode() doesn't write through them.
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(start_mode(argv), c.mode) << c.args.back();
  }
}

// Records what start-up asks of the desktop, in order.
class RecordingDesktop : public app::Desktop {
 public:
  shell::Shell& shell() override { return shell_; }
  void add_opener_plugin() override { calls.push_back("opener"); }
  void add_dialog_plugin() override { calls.push_back("dialog"); }
  void add_window_state_plugin(app::WindowStateSettings s) override {
    std::string deny;
    // Names are joined without a separator, so the one expected entry reads deny=splashscreen; a
    // remembered visibility would add a suffix and fail the comparison.
    for (const auto& d : s.denylist) deny += d;
    calls.push_back("window-state deny=" + deny + (s.remember_visibility ? " visibility" : ""));
  }
  // The hook is dropped and not run, so its work plays no part in these tests.
  void set_setup_hook(std::function<void()>) override { calls.push_back("setup"); }
  void add_updater_plugin() override { calls.push_back("updater"); }
  void set_menu(menu::Menu m, std::function<void(const std::string&)> handler) override {
    calls.push_back("menu submenus=" + std::to_string(m.submenus.size()));
    menu_handler = std::move(handler);
  }
  void set_command_handler(Dispatcher&) override { calls.push_back("commands"); }
  void listen_for_activation() override { calls.push_back("listen"); }
  void signal_running_instance() override { calls.push_back("signal"); }
  // Returns at once where a real desktop would stay in its event loop, which lets start() come
  // back to the test. The files are looked at here because the clean-up must be over before the
  // windows run.
  Result<int> run(const app::AppConfig& config) override {
    calls.push_back("run windows=" + std::to_string(config.windows.size()));
    scratch_left_at_run = fs::exists(scratch_file) || fs::exists(index_file);
    return 0;
  }

  std::vector<std::string> calls;
  std::function<void(const std::string&)> menu_handler;
  fs::path scratch_file, index_file;
  // Begins as true so that a run() that is never reached can't pass for a finished clean-up.
  bool scratch_left_at_run = true;

 private:
  shell::HeadlessShell shell_;
};

class StartTest : public ::testing::Test {
 protected:
  // The sandbox member is constructed before SetUp() is called, so these directory lookups already
  // happen inside it.
  void SetUp() override {
    auto scratch = backup::decrypted_scratch_dir();
    auto index = messages::search_index::search_index_dir();
    ASSERT_TRUE(scratch && index);
    fs::create_directories(*scratch / "work-1");
    fs::create_directories(*index);
    desktop.scratch_file = *scratch / "work-1" / "sms.db";
    desktop.index_file = *index / "abc.sqlite";
    test::write_file(desktop.scratch_file, "decrypted");
    test::write_file(desktop.index_file, "index");
  }
  std::optional<Started> start_with(std::vector<std::string> args,
                                    const ConfigBuilder& build = app::build_app_config) {
    // The by-value args own the characters that argv points at, so the pointers last for the whole
    // call to start() and no longer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return start(argv, desktop, build);
  }
  bool scratch_intact() const { return fs::exists(desktop.scratch_file) && fs::exists(desktop.index_file); }

  test::Sandbox sandbox;
  RecordingDesktop desktop;
};

TEST_F(StartTest, NormalStartCleansUpThenAssemblesInOrder) {
  auto started = start_with({"quillvault"});
  ASSERT_TRUE(started);
  // Comparing the whole list also catches a repeated or extra call. The activation listener comes
  // before any plugin, and the command handler is in place before the windows run.
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"listen", "opener", "dialog",
                                                     "window-state deny=splashscreen", "setup",
                                                     "updater", "menu submenus=6", "commands",
                                                     "run windows=2"}));
  EXPECT_FALSE(desktop.scratch_left_at_run);
  ASSERT_TRUE(started->app);
  EXPECT_EQ(started->app->ai_control().current(), 0u);
  EXPECT_LE(started->app->launched_at().instant(), std::chrono::steady_clock::now());
}

TEST_F(StartTest, CommandLineModesTouchNothing) {
  for (auto args : {std::vector<std::string>{"quillvault", "x", "--install-driver"},
                    std::vector<std::string>{"quillvault", "--pmd3-selftest", "--install-driver"}}) {
    // These modes give an empty optional, whereas a second instance gets a Started that holds no
    // app.
    EXPECT_FALSE(start_with(args)) << args.back();
  }
  // The engine's self-test ends the process; without an engine with status 1.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("QUILLVAULT_PMD3", "/no/such/pymobiledevice3", 1);
  // The threadsafe style runs the test binary again and repeats this test up to here in the child,
  // so the exit leaves the parent running.
  EXPECT_EXIT(start_with({"quillvault", "--pmd3-selftest"}), ::testing::ExitedWithCode(1), "");
  ::unsetenv("QUILLVAULT_PMD3");
  EXPECT_TRUE(desktop.calls.empty());
  EXPECT_TRUE(scratch_intact());
}

TEST_F(StartTest, ASecondInstanceCleansNothing) {
  // The lock held here stands for a first instance. It must live until the end of the test, or
  // start_with() would become the first one and clean up.
  auto lock = platform::acquire_instance_lock(sandbox.app_config() / "instance.lock");
  ASSERT_TRUE(std::holds_alternative<platform::LockHeld>(lock));
  auto started = start_with({"quillvault"});
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->app);
  EXPECT_EQ(desktop.calls, std::vector<std::string>{"signal"});
  EXPECT_TRUE(scratch_intact());
}

TEST_F(StartTest, TemporaryFilesOfKilledWritersGoAtStartOnlyForTheFirstInstance) {
  fs::create_directories(sandbox.app_config());
  // The name follows the pattern of an unfinished save: a dot, the target's name, .tmp- and
  // sixteen hex digits. The file notes.txt doesn't fit it and must survive.
  const fs::path leftover = sandbox.app_config() / ".settings.json.tmp-0123456789abcdef";
  const fs::path foreign = sandbox.app_config() / "notes.txt";
  test::write_file(leftover, "{\"locations\": [");
  test::write_file(foreign, "mine");
  {
    // The inner scope sets the lifetime of the lock. While it is held, the start counts as a
    // second instance and must leave the file, which could belong to a save still under way; after
    // the closing brace the next start is the first and removes it.
    auto lock = platform::acquire_instance_lock(sandbox.app_config() / "instance.lock");
    ASSERT_TRUE(std::holds_alternative<platform::LockHeld>(lock));
    ASSERT_TRUE(start_with({"quillvault"}));
    EXPECT_TRUE(fs::exists(leftover));
  }
  ASSERT_TRUE(start_with({"quillvault"}));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(StartTest, AFailingConfigurationEndsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The builder returns a failed Result here and throws in the next case. Both must end the
  // process with status 101 and the same text on standard error, so an exception may not escape by
  // another route.
  EXPECT_EXIT(start_with({"quillvault"}, [] { return Result<app::AppConfig>(fail("broken")); }),
              ::testing::ExitedWithCode(101), "generated application context failed");
  EXPECT_EXIT(start_with({"quillvault"},
                         []() -> Result<app::AppConfig> { throw std::runtime_error("fault"); }),
              ::testing::ExitedWithCode(101), "generated application context failed");
}

}  // namespace
}  // namespace qv::app
