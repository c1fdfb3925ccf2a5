// archive-index.json: what every archive location held when it was last seen connected, so
// that unplugged locations still list. A cache only: losing it loses nothing else.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/known_backup.h"
#include "util/json.h"
#include "util/result.h"

namespace qv::backup::index {

struct LocationSnapshot {
  std::vector<archive::ArchiveInfo> archives;
  std::vector<KnownBackup> devices;
};

struct Index {
  std::map<std::string, LocationSnapshot> locations;
  // The snapshot stored under `root`, added empty when absent.
  LocationSnapshot& entry(const std::string& root) { return locations[root]; }
};

// <application config folder>/archive-index.json (the folder is created); none when the
// folder cannot be named.
std::optional<std::filesystem::path> index_path();

// The index, empty when the file is missing, unreadable or invalid.
Index load();

// Writes the whole index atomically; a failure is returned.
Status<> save(const Index& index);

// load, change, save under the file's lock (across processes too), so that the two listings that each
// refresh their own half never lose the other's. The save's failure is returned.
Status<> update(const std::function<void(Index&)>& change);

Result<Index> parse_index(std::string_view text);
std::string serialize_index(const Index& index);

}  // namespace qv::backup::index
