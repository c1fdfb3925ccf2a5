// Saving and restoring window geometry and state, skipping the windows on the deny list.
#include "shell/window_state.h"

#include <algorithm>
#include <system_error>

#include "util/atomic_file.h"
#include "util/files.h"
#include "util/json.h"

namespace qv::shell {

namespace {

std::optional<WindowGeometry> read_geometry(const json::Json& v) {
  if (!v.is_object()) return std::nullopt;
  WindowGeometry g;
  auto num = [&](const char* key, int& out) {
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

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file, std::vector<std::string> denylist)
    : file_(std::move(file)), denylist_(std::move(denylist)) {
  auto text = util::read_file(file_);
  if (!text) return;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return;
  for (const auto& [label, value] : doc->items()) {
    if (denied(label)) continue;
    if (auto g = read_geometry(value)) windows_.emplace(label, *g);
  }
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
  json::Json doc = json::Json::object();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, g] : windows_) {
      doc[label] = {{"x", g.x},
                    {"y", g.y},
                    {"width", g.width},
                    {"height", g.height},
                    {"maximized", g.maximized},
                    {"fullscreen", g.fullscreen},
                    {"decorated", g.decorated}};
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  std::lock_guard file_lock(util::lock_for(file_));
  return util::write_file_atomic(file_, json::dump_pretty(doc));
}

}  // namespace qv::shell
