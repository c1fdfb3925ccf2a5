// KnownBackup: one device's live backup in an archive location, as listings show it and as
// archive-index.json remembers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace qv::backup {

struct KnownBackup {
  std::string udid;
  std::optional<std::string> device_name;
  std::optional<std::string> product_type;
  std::optional<std::string> product_version;
  std::optional<int64_t> last_backup_date_ms;
  bool encrypted = false;
  bool connected = false;
};

// The seven keys in order, absent values as null.
json::Json to_json(const KnownBackup& b);
// `udid` and `encrypted` are required; `connected` is false and the others null when absent.
Result<KnownBackup> read_known_backup(const json::Json& v);

// Dated records first, the later date first; equal records keep their order.
void sort_known_backups(std::vector<KnownBackup>& list);

}  // namespace qv::backup
