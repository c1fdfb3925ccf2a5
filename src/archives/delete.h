// Deleting a snapshot, and with the device's last snapshot in a location its live backup there.
#pragma once

#include <string>

#include "util/json.h"
#include "util/result.h"

namespace qv::archives {

struct DeleteArchiveResult {
  bool removed_live_backup = false;
};
json::Json to_json(const DeleteArchiveResult& result);

// Removes the snapshot `id` under the device's lock. When no other entry of the device's
// snapshots folder holds an archive.json, the live backup <location>/<udid> goes too and the
// snapshots folder when empty; when that folder cannot be listed completely, or an entry's
// archive.json cannot be told present or absent, the live backup is kept. Failures: those of
// find_snapshot, "Couldn't delete the archive: {}", "Couldn't remove the device's working
// backup: {}".
Result<DeleteArchiveResult> delete_archive_in(const std::string& id);

}  // namespace qv::archives
