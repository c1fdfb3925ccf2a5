// Commands the dispatcher answers itself.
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

}  // namespace

std::vector<app::Command> builtin_commands() {
  return {
      app::command<app_info>("app_info", Runs::Dispatcher),
      app::command<apple_driver_present>("apple_driver_present", Runs::Dispatcher),
  };
}

}  // namespace qv::lib
