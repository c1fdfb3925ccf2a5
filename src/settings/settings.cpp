// settings.json: the strict reader, the writer, the migration of older files, and load, save
// and update under the file's one lock.
#include "settings/settings.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "platform/folders.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/file_lock.h"
#include "util/json_store.h"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kFileName = "settings.json";

Result<std::optional<std::string>> optional_text(const Json& obj, const char* key) {
  return json::optional_field<std::string>(obj, key);
}

Status<> read_locations(const Json& obj, Settings& s) {
  const Json* v = json::member(obj, "locations");
  if (!v) return ok();
  auto list = json::read_string_list(*v);
  if (!list) return fail(list.error());
  s.locations = std::move(list).value();
  return ok();
}

Status<> read_device_locations(const Json& obj, Settings& s) {
  const Json* v = json::member(obj, "device_locations");
  if (!v) return ok();
  if (!v->is_object()) return fail(json::invalid_type(*v, "a map"));
  for (const auto& [udid, root] : v->items()) {
    auto r = json::read_string(root);
    if (!r) return fail(r.error());
    s.device_locations[udid] = std::move(r).value();
  }
  return ok();
}

Status<> read_ai_engine(const Json& obj, Settings& s) {
  const Json* v = json::member(obj, "ai_engine");
  if (!v || v->is_null()) return ok();
  auto cfg = read_engine_cfg(*v);
  if (!cfg) return fail(cfg.error());
  s.ai_engine = std::move(cfg).value();
  return ok();
}

// Moves the older single-folder form into the list and fills in a missing default; true when
// the record changed and must be saved.
bool migrate(Settings& s) {
  if (s.storage_dir) {
    std::string d = std::move(*s.storage_dir);
    s.storage_dir.reset();
    if (std::find(s.locations.begin(), s.locations.end(), d) == s.locations.end())
      s.locations.insert(s.locations.begin(), d);
    if (!s.default_location) s.default_location = d;
    return true;
  }
  if (!s.default_location && !s.locations.empty()) {
    s.default_location = s.locations.front();
    return true;
  }
  return false;
}

util::JsonFormat<Settings> settings_format() {
  return {parse_settings, serialize_settings, util::kJsonFileMaxBytes,
          /*keep_unreadable_aside=*/true, "settings"};
}

Result<util::JsonFileStore<Settings>> open_store() {
  auto dir = platform::app_config_dir();
  if (!dir) return fail("Unable to resolve config dir: " + dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail("Unable to create config dir: " + ec.message());
  return util::JsonFileStore<Settings>(*dir / kFileName, settings_format());
}

Status<> save_to(const util::JsonFileStore<Settings>& store, const Settings& s) {
  auto saved = store.save(s);
  if (!saved) return fail("Unable to write settings: " + saved.error());
  return ok();
}

}  // namespace

Result<Settings> parse_settings(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  const Json& obj = *doc;
  if (!obj.is_object()) return fail(json::invalid_type(obj, "struct Settings"));
  Settings s;
  auto storage_dir = optional_text(obj, "storage_dir");
  if (!storage_dir) return fail(storage_dir.error());
  s.storage_dir = *storage_dir;
  auto default_location = optional_text(obj, "default_location");
  if (!default_location) return fail(default_location.error());
  s.default_location = *default_location;
  for (auto step : {read_locations, read_device_locations, read_ai_engine}) {
    auto r = step(obj, s);
    if (!r) return fail(r.error());
  }
  return s;
}

std::string serialize_settings(const Settings& s) {
  Json j = Json::object();
  if (s.storage_dir) j["storage_dir"] = *s.storage_dir;
  j["locations"] = s.locations;
  if (s.default_location) j["default_location"] = *s.default_location;
  if (!s.device_locations.empty()) {
    Json devices = Json::object();
    for (const auto& [udid, root] : s.device_locations) devices[udid] = root;
    j["device_locations"] = std::move(devices);
  }
  if (s.ai_engine) j["ai_engine"] = to_json(*s.ai_engine);
  return json::dump_pretty(j);
}

std::optional<std::string> effective_default(const Settings& s) {
  if (s.default_location) return s.default_location;
  if (s.locations.empty()) return std::nullopt;
  return s.locations.front();
}

Result<fs::path> settings_path() {
  auto store = open_store();
  if (!store) return fail(store.error());
  return store->path();
}

Settings load() {
  auto store = open_store();
  if (!store) return Settings{};
  util::FileCycleLock lock(store->path());
  Settings s = store->load_or_default();
  if (migrate(s)) (void)save_to(*store, s);  // a failed migration save runs again next load
  return s;
}

Status<> save(const Settings& settings) {
  auto store = open_store();
  if (!store) return fail(store.error());
  return save_to(*store, settings);
}

Status<> update(const std::function<Status<>(Settings&)>& change) {
  auto store = open_store();
  if (!store) return fail(store.error());
  util::FileCycleLock lock(store->path());
  Settings s = load();
  auto changed = change(s);
  if (!changed) return changed;
  return save_to(*store, s);
}

}  // namespace qv::settings
