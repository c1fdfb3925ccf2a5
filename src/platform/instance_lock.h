// The single-instance lock: an exclusive flock on a file in the config folder, taken before the
// start-up clean-up so that a second instance never deletes what the first one is using.
#pragma once

#include <filesystem>
#include <variant>

#include "util/unique_fd.h"

namespace qv::platform {

struct LockHeld {
  util::UniqueFd fd;  // kept open for the life of the process
};
struct HeldElsewhere {};
struct LockUnavailable {};  // the file cannot be created or locked for another reason

using InstanceLock = std::variant<LockHeld, HeldElsewhere, LockUnavailable>;

// Creates the folder and the file when missing. Never blocks.
InstanceLock acquire_instance_lock(const std::filesystem::path& file);

}  // namespace qv::platform
