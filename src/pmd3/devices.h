// Which devices the engine reaches (list_devices) and whether this computer is trusted by one
// (pairing_state).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pmd3/engine.h"
#include "util/json.h"
#include "util/result.h"

namespace qv::pmd3 {

// One entry of the engine's device list; a key that is missing or null reads as "".
struct RawDevice {
  std::string unique_device_id, identifier, device_name, product_type, product_version,
      connection_type;
};

struct DeviceInfo {
  std::string udid;
  std::string connection;  // "usb" or "network"
  std::optional<std::string> name, product_type, product_version;
  bool paired = false;
};

json::Json to_json(const DeviceInfo& device);

// Reads the engine's list: one JSON array of objects whose listed keys hold strings or null.
// A duplicate key, another value type or trailing text fails with the JSON reader's text.
Result<std::vector<RawDevice>> parse_device_list(std::string_view bytes);

// One DeviceInfo per udid, in first-seen order; a later entry of the same udid adds "usb",
// pairing and the fields the earlier one lacks.
std::vector<DeviceInfo> dedupe_devices(const std::vector<RawDevice>& raw);

// "Lost connection to the device while scanning. ..." for a lost mux connection, else
// "Device list failed: {}" with the last meaningful line of the error output.
std::string classify_list_devices_failure(std::string_view err);

// The engine's device list: up to 3 attempts (25 s each, killed at the limit), 400 ms apart,
// repeated only on a lost connection; a time-out answers an empty list.
Result<std::vector<DeviceInfo>> list_devices(const Timing& timing = Timing::real());

// "paired", "prompt", "denied", "locked" or "unknown", asked under LOCKDOWN_GATE (15 s, not
// killed). Fails only for a udid that breaks the device-id rule, before any engine run.
Result<std::string> pairing_state(std::string udid, const Timing& timing = Timing::real());

}  // namespace qv::pmd3
