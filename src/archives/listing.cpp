// The archive listing: a two-level folder scan per location, merged with the cached records of
// unplugged locations under the index file's load-change-save lock.
#include "archives/listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <system_error>

#include "backup/index.h"
#include "settings/locations.h"
#include "util/files.h"

namespace qv::archives {
namespace fs = std::filesystem;
using backup::archive::ArchiveInfo;

namespace {

void sort_newest_first(std::vector<ArchiveInfo>& list) {
  std::stable_sort(list.begin(), list.end(), [](const ArchiveInfo& a, const ArchiveInfo& b) {
    return a.created_ms > b.created_ms;
  });
}

// The entries of a folder, in the order the file system gives them, but hidden ones (folders
// being built, imported or deleted); none when it cannot be listed. An entry whose reading fails
// ends the walk there.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->path().filename().native().starts_with('.')) out.push_back(it->path());
  }
  return out;
}

}  // namespace

std::vector<ArchiveInfo> list_archives_in(const fs::path& root) {
  std::vector<ArchiveInfo> list;
  std::string root_text = settings::root_text(root);
  for (const fs::path& device : entries_of(root / "archives")) {
    for (const fs::path& snapshot : entries_of(device)) {
      // Only what lies in the location: no link on the way to the record.
      if (!util::is_beneath_without_links(root, snapshot / "archive.json", S_IFREG)) continue;
      // Bounded read: archive.json is small, and a FIFO or device there is not read.
      auto text = util::read_file(snapshot / "archive.json", backup::archive::kArchiveJsonMaxBytes);
      if (!text) continue;
      auto info = backup::archive::parse_archive_info(*text);
      if (!info) continue;
      info->location = root_text;
      info->connected = true;
      list.push_back(std::move(*info));
    }
  }
  sort_newest_first(list);
  return list;
}

std::vector<ArchiveInfo> list_archives() {
  std::vector<ArchiveInfo> reply;
  std::vector<std::string> roots = settings::all_locations();
  std::set<std::string> reachable;
  std::vector<std::pair<std::string, std::vector<ArchiveInfo>>> scans;
  for (const auto& root : roots) {
    if (!settings::is_connected(root) || !reachable.insert(root).second) continue;
    scans.emplace_back(root, list_archives_in(root));
  }
  // The index is read and written under its lock, so the live-backup listing's half survives.
  (void)backup::index::update([&](backup::index::Index& index) {
    for (auto& [root, scan] : scans) {
      index.entry(root).archives = scan;
      reply.insert(reply.end(), scan.begin(), scan.end());
    }
    for (const auto& root : roots) {
      if (reachable.count(root)) continue;
      auto found = index.locations.find(root);
      if (found == index.locations.end()) continue;
      for (ArchiveInfo info : found->second.archives) {
        info.location = root;
        info.connected = false;
        reply.push_back(std::move(info));
      }
    }
  });
  sort_newest_first(reply);
  return reply;
}

}  // namespace qv::archives
