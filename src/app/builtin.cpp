// Commands the dispatcher answers itself, and the one-line cancels of summaries and backups.
#include "ai/ai_control.h"
#include "app/commands.h"
#include "app/splash.h"
#include "pmd3/backup_control.h"
#include "qv_version.h"

namespace qv::app {
namespace {

using app::Context;
using app::Runs;
using json::Json;

Result<Json> app_info() {
  Json info = Json::object();
  info["name"] = QV_PRODUCT_NAME;
  info["version"] = QV_VERSION;
  return info;
}

// No separate device driver is needed on this platform.
Result<bool> apple_driver_present() { return true; }

Status<> finish_splash_command(const Context& ctx) { return app::finish_splash(ctx.app); }

// The palette is opened from the main thread; a failure to open it is dropped.
Status<> open_emoji_picker(const Context& ctx) {
  shell::Shell& shell = ctx.app.shell();
  shell.run_on_main([&shell] { (void)shell.open_emoji_picker(); });
  return ok();
}

// Running summaries notice the new generation at their next step and stop.
Status<> cancel_ai_summary(const Context& ctx) {
  ctx.app.ai_control().next();
  return ok();
}

// Answers null whether or not a backup was running to be cancelled.
Status<> cancel_backup(const Context& ctx) {
  pmd3::cancel_backup(ctx.app.backup_control());
  return ok();
}

}  // namespace

std::vector<app::Command> builtin_commands() {
  return {
      app::command<app_info>("app_info", Runs::Dispatcher),
      app::command<apple_driver_present>("apple_driver_present", Runs::Dispatcher),
      app::command<finish_splash_command>("finish_splash", Runs::Dispatcher),
      app::command<open_emoji_picker>("open_emoji_picker", Runs::Dispatcher),
      app::command<cancel_ai_summary>("cancel_ai_summary", Runs::Main),
      app::command<cancel_backup>("cancel_backup", Runs::Main),
  };
}

}  // namespace qv::app
