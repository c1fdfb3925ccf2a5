// Deleting a snapshot, and with the device's last snapshot in a location its live backup there.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace qv::archives {

struct DeleteArchiveResult {
  bool removed_live_backup = false;
};
json::Json to_json(const DeleteArchiveResult& result);

// A folder being deleted is first renamed, in its own parent, to "{prefix}{pid}-{16 hex}": a
// hidden name that nothing lists or opens, which the start-up sweep removes once that process
// is gone.
inline constexpr std::string_view kDeletingPrefix = ".deleting-";

// Removes the snapshot `id` under the device's lock. When no other entry of the device's
// snapshots folder holds an archive.json, the live backup <location>/<udid> goes too and the
// snapshots folder when empty; when that folder cannot be listed completely, or an entry's
// archive.json cannot be told present or absent, the live backup is kept. Each folder is moved
// aside with one rename before it is removed, the live backup before the snapshot, so a kill
// leaves each of them whole or aside, and never the live backup without its last snapshot.
// Failures: those of find_snapshot, "Couldn't delete the archive: {}", "Couldn't remove the
// device's working backup: {}".
Result<DeleteArchiveResult> delete_archive_in(const std::string& id);

}  // namespace qv::archives
