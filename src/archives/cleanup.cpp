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

#include "archives/delete.h"
#include "archives/device_lock.h"
#include "backup/archive.h"
#include "platform/temp_root.h"
#include "settings/locations.h"
#include "util/atomic_file.h"
#include "util/files.h"

namespace qv::archives {
namespace fs = std::filesystem;

namespace {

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
    // A failure is tried again at the next start.
    (void)util::remove_beneath(root, folder.lexically_relative(root) / name);
  }
}

// In each device's snapshots folder <root>/archives/<udid>/ whose lock nobody holds (a build or
// a delete in another process keeps its folders): the temporary folders of builds and what a
// killed delete left aside; then the device's folder itself when it is empty.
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
    clear_left_by_gone_processes(root, devices->path(), kDeletingPrefix);
    // An empty one is what a killed delete of the last snapshot leaves; rmdir fails while
    // anything is inside.
    if (util::is_beneath_without_links(root, devices->path(), S_IFDIR))
      (void)::rmdir(devices->path().c_str());
  }
}

// The folders of a location that hold files the program saves (the saved summaries): each
// backup folder <root>/<udid> and each snapshot <root>/archives/<udid>/<timestamp>.
void clear_interrupted_saves(const fs::path& root) {
  // Each real folder (not a link, not hidden) of `folder` whose name `accept` takes.
  auto each_folder = [](const fs::path& folder, auto&& accept, auto&& visit) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::error_code entry;
      if (name.starts_with('.') || !accept(name)) continue;
      if (!it->is_directory(entry) || it->is_symlink(entry)) continue;
      visit(it->path());
    }
  };
  auto is_udid = [](const std::string& name) {
    auto id = backup::archive::parse_backup_id(name);
    return id && !id->timestamp;
  };
  auto any = [](const std::string&) { return true; };
  // Only folders reached from the location without a link: nothing outside it is swept.
  auto sweep = [&](const fs::path& folder) {
    if (util::is_beneath_without_links(root, folder, S_IFDIR)) util::sweep_atomic_temp_files(folder);
  };
  each_folder(root, is_udid, sweep);
  if (!util::is_beneath_without_links(root, root / "archives", S_IFDIR)) return;
  each_folder(root / "archives", is_udid,
              [&](const fs::path& device) { each_folder(device, any, sweep); });
}

}  // namespace

void clear_interrupted_builds() {
  // The private temporary root first: its leftovers hold messages in the clear, decrypted from
  // encrypted backups. The work folders of verified exports ("qvl-vexport-{pid}-{ms}"), the
  // temporary manifests of builds, the PDFs being printed, scratch files caught before their
  // unlink, and a report's replacement cut short; the decrypted work folders and the search
  // indexes are cleared whole before this.
  if (auto temp = platform::private_temp_root()) {
    for (std::string_view prefix :
         {platform::kVerifiedExportFolderPrefix, platform::kManifestFilePrefix,
          platform::kPdfFilePrefix, platform::kScratchFilePrefix})
      clear_left_by_gone_processes(temp->parent_path(), *temp, prefix);
    util::sweep_atomic_temp_files(*temp);
  }
  for (const auto& root : settings::all_locations()) {
    if (!settings::is_connected(root)) continue;
    clear_temp_snapshots(root);
    clear_left_by_gone_processes(root, root, kDeletingPrefix);
    clear_interrupted_saves(root);
    clear_left_by_gone_processes(root, fs::path(root) / "archives", ".import-tmp-");
  }
}

}  // namespace qv::archives
