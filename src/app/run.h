// run: the process's start-up. Returns only in the command-line modes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "app/app.h"
#include "app/config.h"
#include "app/desktop.h"
#include "app/dispatcher.h"

namespace qv::app {

// The flags, each matched against every argument (the program path included) as an exact,
// case-sensitive comparison of the whole argument.
inline constexpr std::string_view kInstallDriverFlag = "--install-driver";
inline constexpr std::string_view kSelftestFlag = "--pmd3-selftest";

enum class StartMode { InstallDriver, Selftest, Normal };
StartMode start_mode(std::span<char* const> args);

// What a normal start leaves behind: the state that outlives the event loop.
// Members go in reverse order: the application (waiting for its running commands) before the
// dispatcher whose table they use, and both before the configuration.
struct Started {
  int exit_status = 0;
  std::unique_ptr<app::AppConfig> config;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<App> app;
};

using ConfigBuilder = std::function<Result<app::AppConfig>()>;

// The start-up without its final exit: no value in the command-line modes; else what the normal
// start built, with the event loop's exit status. A configuration that fails to build ends the
// process with status 101.
std::optional<Started> start(std::span<char* const> args, app::Desktop& desktop,
                             const ConfigBuilder& build_config = app::build_app_config);

// start, then tears down what it built and answers the event loop's exit status (0 in the
// command-line modes), for the program's entry to end the process with.
int run(int argc, char** argv, app::Desktop& desktop);

}  // namespace qv::app
