// Per-device flock files "<config>/archive-locks/<udid>.lock". flock conflicts between two open
// descriptions of one file, so the same lock serialises threads of this process too.
#include "archives/device_lock.h"

#include "platform/folders.h"
#include "platform/temp_root.h"
#include "util/file_lock.h"

namespace qv::archives {
namespace {

constexpr const char* kFailure = "Couldn't lock the device's archives: ";

// The lock file's path, in a folder checked to be the user's own and not a link.
Result<std::filesystem::path> lock_path(const std::string& udid) {
  auto config = platform::app_config_dir();
  if (!config) return fail(kFailure + config.error());
  auto folder = *config / "archive-locks";
  auto checked = platform::open_private_folder(folder, "The archive lock folder");
  if (!checked) return fail(kFailure + checked.error());
  return folder / (udid + ".lock");
}

}  // namespace

Result<DeviceLock> DeviceLock::acquire(const std::string& udid) {
  QV_TRY_ASSIGN(auto path, lock_path(udid));
  auto fd = util::lock_file(path);
  if (!fd) return fail(kFailure + fd.error());
  return DeviceLock(std::move(*fd));
}

std::optional<DeviceLock> DeviceLock::try_acquire(const std::string& udid) {
  auto path = lock_path(udid);
  if (!path) return std::nullopt;
  auto fd = util::try_lock_file(*path);
  if (!fd || !*fd) return std::nullopt;
  return DeviceLock(std::move(**fd));
}

}  // namespace qv::archives
