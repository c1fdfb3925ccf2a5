// Saving and restoring window geometry and state, skipping the windows on the deny list.
#include "shell/window_state.h"

#include <algorithm>
#include <system_error>

#include "util/json.h"

namespace qv::shell {

namespace {

// Keeps window geometry in memory, keyed by window label, and carries it between runs as one JSON
// object. The constructor loads the file once, through a format that parses strictly and drops
// unusable entries one by one. After that, restore and remember work on the map alone, under the
// mutex, and only save writes to the disk. Denied labels are filtered at load and again in restore
// and remember, so they never enter the map.
std::optional<WindowGeometry> read_geometry(const json::Json& v) {
  if (!v.is_object()) return std::nullopt;
  WindowGeometry g;
  auto num = [&](const char* key, int& out) {
    // Read as 64 bits and range-checked before the cast, so a number too big for int is refused,
    // not wrapped: 100000 passes, 100001 drops the entry.
    auto r = json::required_field<int64_t>(v, key);
    if (!r || *r < -100000 || *r > 100000) return false;
    out = static_cast<int>(*r);
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    auto r = json::required_field<bool>(v, key);
    if (!r) return false;
    out = *r;
    return true;
  };
  if (!num("x", g.x) || !num("y", g.y) || !num("width", g.width) || !num("height", g.height) ||
      !flag("maximized", g.maximized) || !flag("fullscreen", g.fullscreen) ||
      !flag("decorated", g.decorated))
    return std::nullopt;
  if (g.width <= 0 || g.height <= 0) return std::nullopt;
  return g;
}

std::string serialize_windows(const WindowMap& windows) {
  json::Json doc = json::Json::object();
  for (const auto& [label, g] : windows) {
    doc[label] = {{"x", g.x},
                  {"y", g.y},
                  {"width", g.width},
                  {"height", g.height},
                  {"maximized", g.maximized},
                  {"fullscreen", g.fullscreen},
                  {"decorated", g.decorated}};
  }
  return json::dump_pretty(doc);
}

// Entries of denied windows and malformed entries are dropped; only a file that is no JSON
// object at all fails.
util::JsonFormat<WindowMap> window_format(std::vector<std::string> denylist) {
  auto parse = [denylist = std::move(denylist)](std::string_view text) -> Result<WindowMap> {
    QV_TRY_ASSIGN(auto doc, json::parse_strict(text));
    if (!doc.is_object()) return fail("not an object");
    WindowMap windows;
    for (const auto& [label, value] : doc.items()) {
      if (std::find(denylist.begin(), denylist.end(), label) != denylist.end()) continue;
      if (auto g = read_geometry(value)) windows.emplace(label, *g);
    }
    return windows;
  };
  return {parse, serialize_windows, util::kJsonFileMaxBytes, false, "window state"};
}

}  // namespace

// The list is copied into denylist_ first and moved into the format second; denylist_ is declared
// before store_, so it is initialised before the move empties the parameter.
WindowStateStore::WindowStateStore(std::filesystem::path file, std::vector<std::string> denylist)
    : denylist_(denylist), store_(std::move(file), window_format(std::move(denylist))) {
  windows_ = store_.load_or_default();
}

bool WindowStateStore::denied(std::string_view label) const {
  return std::find(denylist_.begin(), denylist_.end(), label) != denylist_.end();
}

std::optional<WindowGeometry> WindowStateStore::restore(std::string_view label) const {
  if (denied(label)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void WindowStateStore::remember(std::string_view label, const WindowGeometry& g) {
  if (denied(label)) return;
  std::lock_guard lock(mutex_);
  windows_.insert_or_assign(std::string(label), g);
}

Status<> WindowStateStore::save() const {
  // The map is copied under the lock and written without it, so restore and remember don't wait
  // for the disk.
  WindowMap windows;
  {
    std::lock_guard lock(mutex_);
    windows = windows_;
  }
  std::error_code ec;
  std::filesystem::create_directories(store_.path().parent_path(), ec);
  return store_.save(windows);
}

}  // namespace qv::shell
