// settings.json: where the archive locations are, which is the default, which devices back up
// to a location of their own, and the summarisation engine's configuration. Every operation
// loads the whole file, changes the record and writes the whole file again.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/engine_cfg.h"
#include "util/json.h"
#include "util/result.h"

namespace qv::settings {

struct Settings {
  std::optional<std::string> storage_dir;  // older single-folder form; never written after a load
  std::vector<std::string> locations;
  std::optional<std::string> default_location;
  std::map<std::string, std::string> device_locations;
  std::optional<AiEngineCfg> ai_engine;
  bool operator==(const Settings&) const = default;
};

// The default of a record: `default_location`, else the first location, else none.
std::optional<std::string> effective_default(const Settings& settings);

// <application config folder>/settings.json, creating the folder. Failures: "Unable to resolve
// config dir: {}", "Unable to create config dir: {}".
Result<std::filesystem::path> settings_path();

// The record; the default one when the file is missing, unreadable or invalid (nothing is
// written then). Migrates the older form and a missing default, saving the result.
Settings load();

// Writes the whole record: "Unable to write settings: {}" on failure. The file is replaced
// atomically, and a file that would not parse is kept aside first, never lost.
Status<> save(const Settings& settings);

// load, change, save under the file's process-wide lock, so two cycles never interleave. A
// change that fails saves nothing and its failure is returned.
Status<> update(const std::function<Status<>(Settings&)>& change);

// The file's text form and its reading rules, exposed for tests.
Result<Settings> parse_settings(std::string_view text);
std::string serialize_settings(const Settings& settings);

}  // namespace qv::settings
