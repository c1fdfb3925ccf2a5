// Command bindings of the updater: each reads the configured feed and key, and uses only the
// pending-update slot and the event channel.
#include "app/bindings/bindings.h"
#include "app/config.h"
#include "qv_build_settings.h"
#include "qv_version.h"
#include "update/updater.h"

namespace qv::app::bindings {

namespace {

Result<update::UpdaterSettings> settings() {
  return update::updater_settings(app::default_update_feed(), QV_UPDATE_PUBKEY);
}

Result<std::optional<update::UpdateInfo>> check_for_update(const Context& ctx) {
  QV_TRY_ASSIGN(auto s, settings());
  return update::check_for_update(s, QV_VERSION, ctx.app.pending_update());
}

// Answers only when it fails: on success the program restarts.
Status<> install_update(const Context& ctx) {
  auto s = settings();
  auto installer = update::this_executable();
  // The pending release is consumed whatever goes wrong, so a failed install needs a new check.
  if (!s || !installer) {
    auto release = ctx.app.pending_update().take();
    if (!release) return fail(std::string(update::kNoUpdatePending));
    return fail(!s ? s.error() : installer.error());
  }
  App& app = ctx.app;
  return update::install_update(
      *s, app.pending_update(),
      [&app](const update::UpdateProgress& p) { (void)app.emit("update-progress", update::to_json(p)); },
      *installer);
}

}  // namespace

std::vector<Command> update_commands() {
  return {
      command<check_for_update>("check_for_update", Runs::Task),
      command<install_update>("install_update", Runs::Task),
  };
}

}  // namespace qv::app::bindings
