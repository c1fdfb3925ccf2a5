// Command bindings of the backup engine: device list, pairing, the device's backup switches;
// the encryption switch gets the key cache for the password memory.
#include "app/bindings/bindings.h"
#include "pmd3/devices.h"
#include "pmd3/switches.h"

namespace qv::app::bindings {
namespace {

// No Context parameter, as nothing of the application is needed; the same holds for the other
// bindings here except set_backup_encryption.
Result<std::vector<pmd3::DeviceInfo>> list_devices() { return pmd3::list_devices(); }

Result<std::string> pairing_state(std::string udid) { return pmd3::pairing_state(std::move(udid)); }

Result<bool> get_wifi_backups(std::string udid) { return pmd3::get_wifi_backups(std::move(udid)); }

// The requested state is explicit and not a toggle, so repeating a call asks for the same state
// again.
Status<> set_wifi_backups(std::string udid, bool enable) {
  return pmd3::set_wifi_backups(std::move(udid), enable);
}

Result<bool> get_backup_encryption(std::string udid) {
  return pmd3::get_backup_encryption(std::move(udid));
}

// The password is passed on whichever way `enable` points, and the core receives the key cache
// along with it.
Status<> set_backup_encryption(const Context& ctx, std::string udid, bool enable,
                               std::string password) {
  return pmd3::set_backup_encryption(ctx.app.backup_keys(), std::move(udid), enable,
                                     std::move(password));
}

Status<> install_apple_driver() { return pmd3::install_apple_driver(); }

}  // namespace

// command<> accepts functions with and without a leading Context, and that parameter gets no name
// in the row. For set_backup_encryption the names therefore start at "udid", then "enable" and
// "password".
std::vector<Command> pmd3_commands() {
  return {
      command<list_devices>("list_devices", Runs::Task),
      command<pairing_state>("pairing_state", Runs::Task, "udid"),
      command<get_wifi_backups>("get_wifi_backups", Runs::Task, "udid"),
      command<set_wifi_backups>("set_wifi_backups", Runs::Task, "udid", "enable"),
      command<get_backup_encryption>("get_backup_encryption", Runs::Task, "udid"),
      command<set_backup_encryption>("set_backup_encryption", Runs::Task, "udid", "enable",
                                     "password"),
      command<install_apple_driver>("install_apple_driver", Runs::Task),
  };
}

}  // namespace qv::app::bindings
