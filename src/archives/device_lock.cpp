// Per-device flock files "<config>/archive-locks/<udid>.lock". flock conflicts between two open
// descriptions of one file, so the same lock serialises threads of this process too.
#include "archives/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "platform/folders.h"
#include "platform/temp_root.h"
#include "util/files.h"

namespace qv::archives {
namespace {

constexpr const char* kFailure = "Couldn't lock the device's archives: ";

Result<util::UniqueFd> open_lock_file(const std::string& udid) {
  auto config = platform::app_config_dir();
  if (!config) return fail(kFailure + config.error());
  auto folder = *config / "archive-locks";
  auto checked = platform::open_private_folder(folder, "The archive lock folder");
  if (!checked) return fail(kFailure + checked.error());
  int fd = ::openat(checked->get(), (udid + ".lock").c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(kFailure + util::os_error_text(errno));
  return util::UniqueFd(fd);
}

}  // namespace

Result<DeviceLock> DeviceLock::acquire(const std::string& udid) {
  auto fd = open_lock_file(udid);
  if (!fd) return fail(std::move(fd).error());
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(kFailure + util::os_error_text(errno));
  }
  return DeviceLock(std::move(*fd));
}

std::optional<DeviceLock> DeviceLock::try_acquire(const std::string& udid) {
  auto fd = open_lock_file(udid);
  if (!fd) return std::nullopt;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return DeviceLock(std::move(*fd));
}

}  // namespace qv::archives
