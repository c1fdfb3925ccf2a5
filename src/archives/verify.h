// Verification of a snapshot: every file named in its checksums.json hashed again in place and
// compared, with a few progress events a second. Only reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace qv::archives {

struct VerifyResult {
  bool ok = false;
  bool has_baseline = false;
  uint64_t checked = 0;
  std::vector<std::string> changed;
  std::vector<std::string> missing;
};
json::Json to_json(const VerifyResult& result);

// Receives the payload {id, done, total} of each "verify-progress" event.
using VerifyProgress = std::function<void(const json::Json&)>;

// Events for the first and the last entry, and between them at most one per this gap: the page
// needs a few a second, and one per file would cost a large share of a verification.
inline constexpr std::chrono::milliseconds kProgressGap{200};

// The folder of an archive id in the first connected location holding it. Failures: the id
// parser's text, "Not an archive id (need <udid>@<timestamp>).", "That archive no longer exists."
struct SnapshotPlace {
  std::string udid;
  std::filesystem::path folder;
};
Result<SnapshotPlace> find_snapshot(const std::string& id);

// Verifies the snapshot `id`. Without checksums.json: ok and has_baseline false, no event.
// Failures before the walk: those of find_snapshot, "Couldn't read checksums.json: {}",
// "checksums.json is invalid: {}". A key that is absolute, holds NUL or climbs out of the
// folder counts as missing and nothing is opened for it; a file that is not regular, cannot be
// read or hashes differently counts as changed.
Result<VerifyResult> verify_archive_in(const std::string& id, const VerifyProgress& progress);

// Verifies the snapshot folder itself (the walk of verify_archive_in); `id` goes into events,
// which are at least `gap` apart, counted from the end of the previous event's delivery.
Result<VerifyResult> verify_snapshot_folder(const std::filesystem::path& folder,
                                            const std::string& id, const VerifyProgress& progress,
                                            std::chrono::nanoseconds gap = kProgressGap);

}  // namespace qv::archives
