// The device's own backup switches: backups over Wi-Fi and backup encryption (with the
// password memory of the key cache), and the driver installer that Linux never needs.
#pragma once

#include <string>

#include "pmd3/engine.h"
#include "util/result.h"

namespace qv::backup {
class BackupKeys;
}

namespace qv::pmd3 {

// Under LOCKDOWN_GATE, 15 s, not killed: whether the device allows backups over Wi-Fi.
Result<bool> get_wifi_backups(std::string udid, const Timing& timing = Timing::real());

// Under LOCKDOWN_GATE, 20 s, not killed: switches backups over Wi-Fi on or off.
Status<> set_wifi_backups(std::string udid, bool enable, const Timing& timing = Timing::real());

// Whether the device encrypts its backups: up to 3 attempts under the gate (15 s each), 900 ms
// apart without it; fails with the last attempt's text.
Result<bool> get_backup_encryption(std::string udid, const Timing& timing = Timing::real());

// Switches encryption on (the password becomes the new one) or off (the password is the
// current one); no gate, no limit. After the engine's success the password is remembered in
// `keys` (on) or forgotten (off). The password goes after "--" and is never logged.
Status<> set_backup_encryption(backup::BackupKeys& keys, std::string udid, bool enable,
                               std::string password);

// Always "The Apple USB driver is only needed on Windows.".
Status<> install_apple_driver();

}  // namespace qv::pmd3
