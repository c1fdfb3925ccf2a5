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

// Turns the settings record into JSON text and back, and guards the cycle of reading, changing and
// writing it. Reading goes from open_store() through parse_settings() to migrate(), which brings
// an older record up to date and may cause a write at once. update() wraps load(), the caller's
// change and save_to() in one lock. parse_settings() and serialize_settings() must name the same
// keys, because the text is rebuilt from the record alone.
constexpr const char* kFileName = "settings.json";

Result<std::optional<std::string>> optional_text(const Json& obj, const char* key) {
  return json::optional_field<std::string>(obj, key);
}

// A missing key is no error and leaves the list empty, so older files without it still load.
Status<> read_locations(const Json& obj, Settings& s) {
  const Json* v = json::member(obj, "locations");
  if (!v) return ok();
  QV_TRY_ASSIGN(s.locations, json::read_string_list(*v));
  return ok();
}

Status<> read_device_locations(const Json& obj, Settings& s) {
  const Json* v = json::member(obj, "device_locations");
  if (!v) return ok();
  if (!v->is_object()) return fail(json::invalid_type(*v, "a map"));
  for (const auto& [udid, root] : v->items()) {
    // One root that is not a string fails the whole parse instead of dropping just that device.
    QV_TRY_ASSIGN(s.device_locations[udid], json::read_string(root));
  }
  return ok();
}

Status<> read_ai_engine(const Json& obj, Settings& s) {
  const Json* v = json::member(obj, "ai_engine");
  // An explicit null counts as absent here, unlike in the "device_locations" reader, where it is a
  // type error.
  if (!v || v->is_null()) return ok();
  QV_TRY_ASSIGN(s.ai_engine, read_engine_cfg(*v));
  return ok();
}

// Moves the older single-folder form into the list and fills in a missing default; true when
// the record changed and must be saved.
bool migrate(Settings& s) {
  // With storage_dir "/a" and locations ["/b"], the list becomes ["/a", "/b"] and the default
  // "/a". A folder already listed keeps its place and is not added twice, and a default already
  // set wins.
  if (s.storage_dir) {
    std::string d = std::move(*s.storage_dir);
    s.storage_dir.reset();
    if (std::find(s.locations.begin(), s.locations.end(), d) == s.locations.end())
      s.locations.insert(s.locations.begin(), d);
    if (!s.default_location) s.default_location = d;
    // Reported as changed even if the folder was listed already: only a save removes the old key
    // from the file.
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

// Creates the config folder on each call, so even a plain load() or settings_path() can leave a
// new folder behind.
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

// Unknown keys are skipped and not kept in the record, so the next save drops them. A new field
// therefore needs a reader here and a line in serialize_settings().
Result<Settings> parse_settings(std::string_view text) {
  QV_TRY_ASSIGN(const Json obj, json::parse_strict(text));
  if (!obj.is_object()) return fail(json::invalid_type(obj, "struct Settings"));
  Settings s;
  QV_TRY_ASSIGN(s.storage_dir, optional_text(obj, "storage_dir"));
  QV_TRY_ASSIGN(s.default_location, optional_text(obj, "default_location"));
  for (auto step : {read_locations, read_device_locations, read_ai_engine}) QV_TRY(step(obj, s));
  return s;
}

std::string serialize_settings(const Settings& s) {
  Json j = Json::object();
  if (s.storage_dir) j["storage_dir"] = *s.storage_dir;
  // Written even when empty, while the other members are left out when unset or empty.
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
  QV_TRY_ASSIGN(auto store, open_store());
  return store.path();
}

Settings load() {
  auto store = open_store();
  if (!store) return Settings{};
  // Taken before reading, so that the migration below saves over the same file state it was
  // computed from.
  util::FileCycleLock lock(store->path());
  Settings s = store->load_or_default();
  if (migrate(s)) (void)save_to(*store, s);  // a failed migration save runs again next load
  return s;
}

// Takes no cycle lock itself; to change a loaded record, use update(), which keeps the reading and
// the writing together.
Status<> save(const Settings& settings) {
  QV_TRY_ASSIGN(auto store, open_store());
  return save_to(store, settings);
}

Status<> update(const std::function<Status<>(Settings&)>& change) {
  QV_TRY_ASSIGN(auto store, open_store());
  util::FileCycleLock lock(store.path());
  // load() takes the lock again while it is held here, so FileCycleLock has to allow nesting
  // within a thread.
  Settings s = load();
  // A failing change returns before the save, though load() may already have written a migrated
  // record.
  QV_TRY(change(s));
  return save_to(store, s);
}

}  // namespace qv::settings
