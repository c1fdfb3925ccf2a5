// Start-up: the command-line flags, the instance lock and the clean-up before anything runs,
// then the desktop's plug-ins, the application state and the event loop.
#include "app/run.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/commands.h"
#include "app/menu_events.h"
#include "app/splash.h"
#include "archives/cleanup.h"
#include "backup/scratch.h"
#include "messages/search/index_cleanup.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "pmd3/resource_dir.h"
#include "pmd3/selftest.h"
#include "util/atomic_file.h"

namespace qv::app {

StartMode start_mode(std::span<char* const> args) {
  auto has = [&](std::string_view flag) {
    return std::any_of(args.begin(), args.end(),
                       [&](const char* a) { return a && std::string_view(a) == flag; });
  };
  // The driver flag is searched first, so with both present it wins.
  if (has(kInstallDriverFlag)) return StartMode::InstallDriver;
  if (has(kSelftestFlag)) return StartMode::Selftest;
  return StartMode::Normal;
}

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

struct ConfigJob {
  const ConfigBuilder* build;
  std::optional<Result<app::AppConfig>> result;
};

void* config_thread(void* arg) {
  pthread_setname_np(pthread_self(), "qv-app-context");
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->result = (*job->build)();
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it.
app::AppConfig build_config_on_thread(const ConfigBuilder& build) {
  ConfigJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    std::string why = job.result ? job.result->error() : "it ended by an exception";
    std::fprintf(stderr,
                 "the generated application context failed during its creation: %s\n",
                 why.c_str());
    std::exit(101);
  }
  return std::move(*job.result).value();
}

}  // namespace

std::optional<Started> start(std::span<char* const> args, app::Desktop& desktop,
                             const ConfigBuilder& build_config) {
  switch (start_mode(args)) {
    case StartMode::InstallDriver:
      return std::nullopt;
    case StartMode::Selftest:
      pmd3::run_pmd3_selftest();
    case StartMode::Normal:
      break;
  }

  // A second instance must not delete the scratch data the first one is using.
  auto config_dir = platform::app_config_dir();
  platform::InstanceLock lock = config_dir ? platform::acquire_instance_lock(*config_dir / "instance.lock")
                                        : platform::InstanceLock(platform::LockUnavailable{});
  if (std::holds_alternative<platform::HeldElsewhere>(lock)) {
    desktop.signal_running_instance();
    return Started{};
  }
  // The lock is kept for the life of the process.
  static platform::InstanceLock held;
  held = std::move(lock);
  desktop.listen_for_activation();

  backup::clear_decrypted_scratch();
  messages::search_index::clear_search_indexes();
  archives::clear_interrupted_builds();
  // A writer killed mid-save leaves its temporary file beside settings.json and the other files
  // of the config folder; no writer runs yet, and only the first instance gets here.
  if (config_dir) util::sweep_atomic_temp_files(*config_dir);

  Started s;
  desktop.add_opener_plugin();
  desktop.add_dialog_plugin();
  desktop.add_window_state_plugin({.denylist = {std::string(shell::kSplashWindow)},
                                   .remember_visibility = false});
  desktop.set_setup_hook([&app = s.app] {
    start_splash_fallback(*app);
    // Set once; a shell that cannot name the folder leaves the engine lookup without it.
    auto resources = app->shell().resource_dir();
    (void)pmd3::RESOURCE_DIR.set(resources ? std::optional(*resources) : std::nullopt);
  });
  desktop.add_updater_plugin();
  desktop.set_menu(menu::build(), menu_handler(desktop.shell()));
  s.app = std::make_unique<App>(desktop.shell());
  s.dispatcher = std::make_unique<Dispatcher>(*s.app, app::command_table());
  desktop.set_command_handler(*s.dispatcher);

  s.config = std::make_unique<app::AppConfig>(build_config_on_thread(build_config));
  auto status = desktop.run(*s.config);
  if (!status) {
    std::fprintf(stderr, "error while running the application: %s\n", status.error().c_str());
    std::exit(1);
  }
  s.exit_status = *status;
  return s;
}

int run(int argc, char** argv, app::Desktop& desktop) {
  auto started = start(std::span<char* const>(argv, static_cast<std::size_t>(argc)), desktop);
  if (!started) return 0;
  // Torn down on return, the application first: it waits for the commands still running,
  // which use the dispatcher's table. Timers and jobs left in the shell never run.
  return started->exit_status;
}

}  // namespace qv::app
