// Devices and pairing. The engine prints its list as indented JSON, keys sorted, a value the
// device withholds as null:
//   [{"BuildVersion": "21F90", "ConnectionType": "USB", "DeviceClass": "iPhone",
//     "DeviceName": "Anna's iPhone", "Identifier": "00008030-...", "ProductType": "iPhone12,1",
//     "ProductVersion": "17.5.1", "UniqueDeviceID": "00008030-..."}]
#include "pmd3/devices.h"

#include <unordered_map>

#include <fmt/format.h>

#include "util/unicode.h"
#include "util/utf8.h"

namespace qv::pmd3 {
namespace {

constexpr milliseconds kListLimit{25000};
// Slept at most twice per call: the third attempt leaves the loop before it gets here, so the
// pauses add up to 800 ms at the most.
constexpr milliseconds kListPause{400};
constexpr milliseconds kPairLimit{15000};
constexpr std::string_view kLostConnection =
    "Lost connection to the device while scanning. Try unplugging and reconnecting it, or wait a "
    "moment and hit Refresh again.";

// Matches case-sensitively and anywhere in the text. list_devices uses it to decide on another
// attempt and classify_list_devices_failure to choose the wording, so what is retried and what is
// reported as a lost connection stay the same set.
bool names_lost_connection(std::string_view text) {
  return text.find("MuxException") != std::string_view::npos ||
         text.find("socket connection broken") != std::string_view::npos;
}

// Folds missing and null into an empty string, which is what device_info tests for. A value of
// another type is still an error, passed on from read_string.
Result<std::string> field(const json::Json& entry, std::string_view key) {
  const json::Json* v = json::member(entry, key);
  if (!v || v->is_null()) return std::string();
  return json::read_string(*v);
}

// Turns the empty string from field() back into "no value", so that dedupe_devices can tell a gap
// from a known value.
std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The length is checked first, which keeps the three index reads in range. "USB" and "usb" both
// match; any other text, the empty string included, makes device_info answer "network".
bool is_usb(std::string_view connection) {
  if (connection.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(connection[0]) == 'u' && lower(connection[1]) == 's' && lower(connection[2]) == 'b';
}

// The udid falls back to Identifier when UniqueDeviceID is empty. Pairing is inferred, not asked:
// an entry with a device name counts as paired, so one whose DeviceName is null comes out as
// paired = false. pairing_state is the call that really asks the engine.
DeviceInfo device_info(const RawDevice& raw) {
  return {raw.unique_device_id.empty() ? raw.identifier : raw.unique_device_id,
          is_usb(raw.connection_type) ? "usb" : "network",
          non_empty(raw.device_name),
          non_empty(raw.product_type),
          non_empty(raw.product_version),
          !raw.device_name.empty()};
}

// The reason line: like short_pmd3_error, but only NotOpenSSLWarning lines count as warnings,
// and the frame lines of a boxed traceback are skipped.
std::string failure_reason(std::string_view err) {
  // The walk goes from the last line upwards and hands over trimmed lines, so an indented frame
  // line still begins with its box character and starts_with finds it.
  return last_error_line(
      err,
      [](std::string_view line) {
        return line.find("NotOpenSSLWarning") != std::string_view::npos ||
               line.find("warnings.warn") != std::string_view::npos ||
               line.starts_with("\u2502") || line.starts_with("\u256D") ||
               line.starts_with("\u2570");
      },
      "Unknown error.");
}

}  // namespace

json::Json to_json(const DeviceInfo& d) {
  json::Json out = json::Json::object();
  out["udid"] = d.udid;
  out["connection"] = d.connection;
  out["name"] = json::nullable(d.name);
  out["product_type"] = json::nullable(d.product_type);
  out["product_version"] = json::nullable(d.product_version);
  out["paired"] = d.paired;
  return out;
}

Result<std::vector<RawDevice>> parse_device_list(std::string_view bytes) {
  QV_TRY_ASSIGN(auto parsed, json::parse_strict(bytes));
  if (!parsed.is_array()) return fail(json::invalid_type(parsed, "a sequence"));
  std::vector<RawDevice> devices;
  for (const auto& entry : parsed) {
    // All or nothing: one entry that is no object, or one field of a wrong type, fails the whole
    // list instead of dropping that entry.
    if (!entry.is_object()) return fail(json::invalid_type(entry, "struct RawDevice"));
    RawDevice d;
    // Pairs each JSON key with the member of this round's `d` that receives it. Keys not named
    // here, such as BuildVersion, are ignored. A new field needs a row here and a member in
    // RawDevice.
    std::pair<std::string_view, std::string*> keys[] = {
        {"UniqueDeviceID", &d.unique_device_id}, {"Identifier", &d.identifier},
        {"DeviceName", &d.device_name},          {"ProductType", &d.product_type},
        {"ProductVersion", &d.product_version},  {"ConnectionType", &d.connection_type}};
    for (auto& [key, target] : keys) {
      QV_TRY_ASSIGN(*target, field(entry, key));
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

std::vector<DeviceInfo> dedupe_devices(const std::vector<RawDevice>& raw) {
  std::vector<DeviceInfo> out;
  std::unordered_map<std::string, std::size_t> seen;  // udid to its place in `out`
  seen.reserve(raw.size());
  for (const auto& entry : raw) {
    DeviceInfo next = device_info(entry);
    // out.size() is the place the entry will take if it is new. For A over Network, B over USB,
    // then A over USB: A is stored as 0, B as 1, and the third entry finds 0 and is merged there.
    // The key is copied from next.udid, so moving `next` afterwards leaves the map intact.
    auto [place, first] = seen.try_emplace(next.udid, out.size());
    if (first) {
      out.push_back(std::move(next));
      continue;
    }
    DeviceInfo* earlier = &out[place->second];
    // Only ever upgrades: a later network entry does not turn "usb" back into "network", so the
    // order of the entries does not matter here.
    if (next.connection == "usb") earlier->connection = "usb";
    earlier->paired = earlier->paired || next.paired;
    // Fills gaps only. If two entries disagree on a name, the one seen first is kept.
    for (auto [kept, added] : {std::pair{&earlier->name, &next.name},
                               std::pair{&earlier->product_type, &next.product_type},
                               std::pair{&earlier->product_version, &next.product_version}})
      if (!*kept) *kept = *added;
  }
  return out;
}

std::string classify_list_devices_failure(std::string_view err) {
  if (names_lost_connection(err)) return std::string(kLostConnection);
  return "Device list failed: " + failure_reason(err);
}

Result<std::vector<DeviceInfo>> list_devices(const Timing& timing) {
  std::string last_error;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    QueryOutcome outcome = run_short_query({"usbmux", "list"}, timing.limit(kListLimit), true);
    // Reported as a success with no devices and not tried again, so callers cannot tell a hung
    // engine from an empty list.
    if (std::holds_alternative<TimedOut>(outcome)) return std::vector<DeviceInfo>{};
    // Another attempt would meet the same missing program, so this returns at once, with the
    // resolved path in the message to show which one was tried.
    if (auto* failed = std::get_if<NotStarted>(&outcome))
      return fail(fmt::format(
          "Couldn't run pymobiledevice3 ({}). Is it installed / on PATH, or set QUILLVAULT_PMD3? {}",
          failed->text(), pmd3_resolution_debug()));
    auto& exited = std::get<Exited>(outcome);
    // The engine logs most failures (no usbmuxd, a device that went away) and still exits 0.
    if (exited.success() && !has_error_log_line(exited.err)) {
      auto raw = parse_device_list(exited.out);
      if (!raw) return fail("Couldn't parse device list: " + raw.error());
      return dedupe_devices(*raw);
    }
    last_error = util::from_utf8_lossy(exited.err);
    // Leaving on the third attempt keeps the last error for the message below and skips a useless
    // pause. Any failure other than a lost connection ends the loop after its first occurrence.
    if (attempt == 3 || !names_lost_connection(last_error)) break;
    timing.pause(kListPause);
  }
  return fail(classify_list_devices_failure(last_error));
}

namespace {

// The engine's answer in the words of its exception names or of its own log messages.
std::string pairing_word(const std::string& lowered) {
  // Expects text already in lower case, since the phrases are. The first match wins, so text that
  // holds both a pending dialog and a password phrase gives "prompt".
  auto has = [&](std::string_view w) { return lowered.find(w) != std::string::npos; };
  if (has("pairingdialogresponsepending") || has("waiting for user dialog approval") ||
      has("waiting user pairing dialog"))
    return "prompt";
  if (has("userdeniedpairing") || has("user refused to trust")) return "denied";
  if (has("passwordrequired") || has("password protected")) return "locked";
  return "unknown";
}

}  // namespace

Result<std::string> pairing_state(std::string udid, const Timing& timing) {
  // Checked before the gate, so a malformed udid fails without waiting for other callers.
  QV_TRY(check_udid(udid));
  // Held until the function returns, which covers the whole engine run; dropping it earlier would
  // let another gated query overlap this one.
  auto hold = LOCKDOWN_GATE.acquire();
  // Killed at the limit: with the Trust question up the engine waits without end, and the page
  // asks again every few seconds.
  QueryOutcome outcome =
      run_short_query({"lockdown", "pair", "--udid", udid}, timing.limit(kPairLimit), true);
  // Unlike list_devices, an engine that cannot start is an answer here and not an error.
  if (std::holds_alternative<NotStarted>(outcome)) return std::string("unknown");
  if (auto* timed_out = std::get_if<TimedOut>(&outcome)) {
    // With the Trust question up the engine logs that it waits, and waits without end.
    std::string lowered = util::to_lower(util::from_utf8_lossy(timed_out->err_so_far));
    // Output cut off by the limit is believed only for "prompt"; "denied" or "locked" found in it
    // is reported as "unknown".
    return std::string(pairing_word(lowered) == "prompt" ? "prompt" : "unknown");
  }
  auto& exited = std::get<Exited>(outcome);
  if (exited.success() && !has_error_log_line(exited.err)) return std::string("paired");
  // Standard output and error are searched together, so the phrase is found in whichever stream
  // carries it.
  return pairing_word(util::to_lower(util::from_utf8_lossy(exited.out + exited.err)));
}

}  // namespace qv::pmd3
