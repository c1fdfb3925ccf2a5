// Command bindings of the archive locations: none of them needs more than the settings file.
#include "app/bindings/bindings.h"
#include "settings/locations.h"

namespace qv::app::bindings {

// The using-directive lets each row name its core function directly; no wrappers are needed
// because none of them takes a Context.
std::vector<Command> settings_commands() {
  using namespace settings;
  // These rows use Runs::Main where the other tables use Runs::Task, so slow work added to one of
  // them would hold up the main thread.
  return {
      command<list_locations>("list_locations", Runs::Main),
      command<add_location>("add_location", Runs::Main, "dir"),
      command<set_storage_dir>("set_storage_dir", Runs::Main, "dir"),
      command<forget_location>("forget_location", Runs::Main, "root"),
      command<set_default_location>("set_default_location", Runs::Main, "root"),
      command<set_device_location>("set_device_location", Runs::Main, "udid", "root"),
      command<clear_device_location>("clear_device_location", Runs::Main, "udid"),
      command<list_device_locations>("list_device_locations", Runs::Main),
      command<get_storage_info>("get_storage_info", Runs::Main),
      command<cloud_sync_hint>("cloud_sync_hint", Runs::Main, "dir"),
  };
}

}  // namespace qv::app::bindings
