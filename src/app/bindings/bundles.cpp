// Command bindings of archive bundles: export takes the groups document before its blocking job,
// import merges the bundle's groups after it; neither outcome of the merge changes the reply.
#include "app/bindings/bindings.h"
#include "archives/bundle.h"
#include "archives/verify.h"
#include "backup/archive.h"
#include "groups/store.h"
#include "settings/default_root.h"

namespace qv::app::bindings {
namespace {

namespace fs = std::filesystem;

Status<> export_archive(const Context& ctx, std::string id, std::string dest) {
  QV_TRY_ASSIGN(auto place, archives::find_snapshot(id));
  std::vector<archives::ExtraEntry> extras;
  if (auto groups = groups::all_groups_json()) extras.push_back({"groups.json", std::move(*groups)});
  return run_blocking(ctx.app.blocking(),
                      [folder = place.folder, dest = fs::path(dest), extras = std::move(extras)] {
                        return archives::export_snapshot(folder, dest, extras);
                      });
}

Result<backup::archive::ArchiveInfo> import_archive(const Context& ctx, std::string src) {
  QV_TRY_ASSIGN(auto root, settings::default_root());
  auto import = [root, src = fs::path(src)] { return archives::import_archive_in(root, src); };
  QV_TRY_ASSIGN(auto imported, run_blocking(ctx.app.blocking(), std::move(import)));
  // The import stands whatever becomes of the groups.
  if (imported.groups) (void)groups::merge_from_bundle(*imported.groups);
  return std::move(imported.info);
}

}  // namespace

std::vector<Command> bundles_commands() {
  return {
      command<export_archive>("export_archive", Runs::Task, "id", "dest"),
      command<import_archive>("import_archive", Runs::Task, "src"),
  };
}

}  // namespace qv::app::bindings
