// Memory of window size, position, maximised, full-screen and decorated state across runs. It
// never records or restores visibility, and windows on the deny list are never touched.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_store.h"
#include "util/result.h"

namespace qv::shell {

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
};

using WindowMap = std::map<std::string, WindowGeometry, std::less<>>;

class WindowStateStore {
 public:
  // Reads `file` when it exists; a missing, unreadable or malformed file counts as empty, and
  // entries of denied windows, malformed entries and keys other than the remembered ones
  // (visibility among them) are dropped.
  WindowStateStore(std::filesystem::path file, std::vector<std::string> denylist);

  std::optional<WindowGeometry> restore(std::string_view label) const;
  // Ignored for a denied window.
  void remember(std::string_view label, const WindowGeometry& g);
  // Writes the file atomically ({"main":{"x":..,"y":..,...}}), creating its folder.
  Status<> save() const;

 private:
  bool denied(std::string_view label) const;

  std::vector<std::string> denylist_;
  util::JsonFileStore<WindowMap> store_;
  mutable std::mutex mutex_;
  WindowMap windows_;
};

}  // namespace qv::shell
