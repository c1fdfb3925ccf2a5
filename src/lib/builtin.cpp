// Commands the dispatcher answers itself, and the one-line cancel of summaries.
#include "app/splash.h"
#include "lib/commands.h"
#include "qv_version.h"

namespace qv::lib {
namespace {

using app::App;
using app::Runs;
using json::Json;

Result<Json> app_info(App&) {
  Json info = Json::object();
  info["name"] = QV_PRODUCT_NAME;
  info["version"] = QV_VERSION;
  return info;
}

// No separate device driver is needed on this platform.
Result<bool> apple_driver_present(App&) { return true; }

Status<> finish_splash(App& app) { return app::finish_splash(app); }

// The palette is opened from the main thread; a failure to open it is dropped.
Status<> open_emoji_picker(App& app) {
  shell::Shell& shell = app.shell();
  shell.run_on_main([&shell] { (void)shell.open_emoji_picker(); });
  return ok();
}

// Running summaries notice the new generation at their next step and stop.
Status<> cancel_ai_summary(App& app) {
  app.ai_control.generation->fetch_add(1, std::memory_order_seq_cst);
  return ok();
}

}  // namespace

std::vector<app::Command> builtin_commands() {
  return {
      app::command<app_info>("app_info", Runs::Dispatcher),
      app::command<apple_driver_present>("apple_driver_present", Runs::Dispatcher),
      app::command<finish_splash>("finish_splash", Runs::Dispatcher),
      app::command<open_emoji_picker>("open_emoji_picker", Runs::Dispatcher),
      app::command<cancel_ai_summary>("cancel_ai_summary", Runs::Main),
  };
}

}  // namespace qv::lib
