// The per-device lock of snapshot work: building and deleting a device's snapshots take it, in
// this process and in any other of this program (an flock on a file in the config folder), so
// two builds never share a temporary folder and a delete never races a build.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qv::archives {

class DeviceLock {
 public:
  // Waits for the lock of `udid` (a valid backup-id udid). Fails with
  // "Couldn't lock the device's archives: {}" when the lock file cannot be opened.
  static Result<DeviceLock> acquire(const std::string& udid);
  // The lock when nobody holds it now; none otherwise (or when it cannot be taken).
  static std::optional<DeviceLock> try_acquire(const std::string& udid);

 private:
  explicit DeviceLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;  // the flock goes with the descriptor
};

}  // namespace qv::archives
