// Command binding of verified exports: the key cache, the program's version for the manifest,
// and the time-stamping authority of the configuration.
#include "app/bindings/bindings.h"
#include "backup/key_cache.h"
#include "qv_version.h"
#include "verified_export/package.h"

namespace qv::app::bindings {
namespace {

Result<verified_export::VerifiedExportResult> create_verified_export(
    const Context& ctx, std::string id, std::optional<std::int64_t> chat_id,
    std::optional<std::string> label, std::string dest) {
  verified_export::ExportRequest request{std::move(id), chat_id, std::move(label), QV_VERSION};
  return verified_export::create_verified_export(ctx.app.backup_keys(), request,
                                                 verified_export::tsa_config_from_environment(), dest);
}

}  // namespace

std::vector<Command> verified_export_commands() {
  return {
      command<create_verified_export>("create_verified_export", Runs::Task, "id", "chatId", "label",
                                      "dest"),
  };
}

}  // namespace qv::app::bindings
