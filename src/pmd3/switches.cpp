// The device switches. A query that reaches its limit is killed with everything it started. A
// yes/no read prints the value as JSON ("true", "false", or "null" for
// a value the device withholds); a switch prints nothing on success. The engine logs a refusal
// as an ERROR line and exits 0, so such a line makes the query a failure.
#include "pmd3/switches.h"

#include "backup/open_device.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace qv::pmd3 {
namespace {

constexpr milliseconds kReadLimit{15000};
constexpr milliseconds kWifiSwitchLimit{20000};
constexpr milliseconds kEncryptionPause{900};
constexpr std::string_view kNoAnswer = "The device didn't answer. Reconnect it and try again.";

std::string couldnt_run(const NotStarted& failed) {
  return "Couldn't run pymobiledevice3 (" + failed.text() + ").";
}

bool succeeded(const Exited& exited) {
  return exited.success() && !has_error_log_line(exited.err);
}

std::string engine_error(const Exited& exited) {
  return short_pmd3_error(util::from_utf8_lossy(exited.err));
}

// Yes, no, or nothing when the device did not answer (blank output). JSON null, a value the
// device withholds, is no answer to the Wi-Fi read; the encryption read takes it as "no" (a
// device that never had a backup password withholds WillEncrypt).
std::optional<bool> yes_no(const std::string& out, bool null_is_no = false) {
  std::string lowered = util::trim(util::to_lower(util::from_utf8_lossy(out)));
  if (lowered.empty() || (lowered == "null" && !null_is_no)) return std::nullopt;
  return lowered.find("true") != std::string::npos;
}

std::vector<std::string> lockdown_get(const std::string& udid, std::string domain,
                                      std::string key) {
  return {"lockdown", "get", "--udid", udid, "--domain", std::move(domain), "--key", std::move(key)};
}

}  // namespace

Result<bool> get_wifi_backups(std::string udid, const Timing& timing) {
  QV_TRY(check_udid(udid));
  auto hold = LOCKDOWN_GATE.acquire();
  QueryOutcome outcome = run_short_query(
      lockdown_get(udid, "com.apple.mobile.wireless_lockdown", "EnableWifiConnections"),
      timing.limit(kReadLimit), true);
  if (auto* failed = std::get_if<NotStarted>(&outcome)) return fail(couldnt_run(*failed));
  if (std::holds_alternative<TimedOut>(outcome)) return fail(std::string(kNoAnswer));
  auto& exited = std::get<Exited>(outcome);
  if (!succeeded(exited)) return fail(engine_error(exited));
  auto answer = yes_no(exited.out);
  if (!answer) return fail("The device didn't answer the Wi-Fi check. Reconnect it and try again.");
  return *answer;
}

Status<> set_wifi_backups(std::string udid, bool enable, const Timing& timing) {
  QV_TRY(check_udid(udid));
  auto hold = LOCKDOWN_GATE.acquire();
  QueryOutcome outcome =
      run_short_query({"lockdown", "wifi-connections", "--udid", udid, "--state", enable ? "on" : "off"},
                      timing.limit(kWifiSwitchLimit), true);
  if (auto* failed = std::get_if<NotStarted>(&outcome)) return fail(couldnt_run(*failed));
  if (std::holds_alternative<TimedOut>(outcome)) return fail(std::string(kNoAnswer));
  auto& exited = std::get<Exited>(outcome);
  if (!succeeded(exited)) return fail(engine_error(exited));
  return ok();
}

Result<bool> get_backup_encryption(std::string udid, const Timing& timing) {
  QV_TRY(check_udid(udid));
  std::string last_error;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) timing.pause(kEncryptionPause);
    auto hold = LOCKDOWN_GATE.acquire();
    QueryOutcome outcome =
        run_short_query(lockdown_get(udid, "com.apple.mobile.backup", "WillEncrypt"),
                        timing.limit(kReadLimit), true);
    if (auto* failed = std::get_if<NotStarted>(&outcome)) {
      last_error = couldnt_run(*failed);
    } else if (std::holds_alternative<TimedOut>(outcome)) {
      last_error = "The encryption check timed out. Reconnect the device and try again.";
    } else if (auto& exited = std::get<Exited>(outcome); !succeeded(exited)) {
      last_error = engine_error(exited);
    } else if (auto answer = yes_no(exited.out, true)) {
      return *answer;
    } else {
      last_error = "The device didn't answer the encryption check. Reconnect it and try again.";
    }
  }
  return fail(std::move(last_error));
}

Status<> set_backup_encryption(backup::BackupKeys& keys, std::string udid, bool enable,
                               std::string password) {
  QV_TRY(check_udid(udid));
  if (password.empty()) return fail("A backup password is required.");
  // "--" first, so that a password beginning with "-" is not read as an option.
  QueryOutcome outcome = run_short_query(
      {"backup2", "encryption", "--udid", udid, enable ? "on" : "off", "--", password},
      std::nullopt, false);
  if (auto* failed = std::get_if<NotStarted>(&outcome)) return fail(couldnt_run(*failed));
  auto& exited = std::get<Exited>(outcome);
  if (succeeded(exited)) {
    if (enable) backup::remember_password(keys, udid, password);
    else backup::forget_password(keys, udid);
    return ok();
  }
  std::string err = util::from_utf8_lossy(exited.err);
  // A locked device ("Device is password protected", PasswordRequiredError) is not a wrong
  // backup password.
  bool device_locked = err.find("password protected") != std::string::npos ||
                       err.find("PasswordRequiredError") != std::string::npos;
  if (!enable && !device_locked &&
      (err.find("PasswordRequired") != std::string::npos || err.find("password") != std::string::npos))
    return fail("That backup password is incorrect.");
  return fail(short_pmd3_error(err));
}

Status<> install_apple_driver() { return fail("The Apple USB driver is only needed on Windows."); }

}  // namespace qv::pmd3
