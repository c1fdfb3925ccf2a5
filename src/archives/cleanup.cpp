// Interrupted-build and interrupted-import clean-up, run at start-up after the single-instance
// lock.
#include "archives/cleanup.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

#include "archives/device_lock.h"
#include "backup/archive.h"
#include "platform/temp_root.h"
#include "settings/locations.h"
#include "util/files.h"

namespace qv::archives {
namespace fs = std::filesystem;

namespace {

void clear_temp_snapshots(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator devices(root / "archives", ec);
  if (ec) return;
  for (; devices != fs::directory_iterator(); devices.increment(ec)) {
    if (ec) return;
    std::string udid = devices->path().filename().string();
    auto parsed = backup::archive::parse_backup_id(udid);
    if (!parsed || parsed->timestamp) continue;
    if (!devices->is_directory(ec) || devices->is_symlink(ec)) continue;
    auto lock = DeviceLock::try_acquire(udid);
    if (!lock) continue;
    std::error_code inner;
    for (fs::directory_iterator it(devices->path(), inner); !inner && it != fs::directory_iterator();
         it.increment(inner)) {
      if (it->path().filename().string().rfind(".tmp-", 0) != 0) continue;
      // Never through a linked archives/: only what is inside the location goes.
      (void)util::remove_beneath(root, fs::path("archives") / udid / it->path().filename());
    }
  }
}

// Removes the entries of `folder` (below `root`, reached without links) named
// "{prefix}{pid}-..." whose process no longer runs.
void clear_left_by_gone_processes(const fs::path& root, const fs::path& folder,
                                  std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    long pid = 0;
    const char* begin = name.data() + prefix.size();
    auto [end, err] = std::from_chars(begin, name.data() + name.size(), pid);
    if (err != std::errc() || end == begin || *end != '-' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    (void)util::remove_beneath(root, folder.lexically_relative(root) / name);  // tried again next start
  }
}

}  // namespace

void clear_interrupted_builds() {
  for (const auto& root : settings::all_locations()) {
    if (!settings::is_connected(root)) continue;
    clear_temp_snapshots(root);
    clear_left_by_gone_processes(root, fs::path(root) / "archives", ".import-tmp-");
  }
  if (auto temp = platform::private_temp_root()) {
    clear_left_by_gone_processes(temp->parent_path(), *temp, "quillvault-manifest-");
    clear_left_by_gone_processes(temp->parent_path(), *temp, "quillvault-pdf-");
  }
}

}  // namespace qv::archives
