// Verification: checksums.json read strictly, then each key checked, looked up without leaving
// the snapshot folder and hashed in 1 MiB pieces.
#include "archives/verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "archives/checksums.h"
#include "archives/files.h"
#include "backup/archive.h"
#include "settings/locations.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace qv::archives {
namespace fs = std::filesystem;

namespace {
// checksums.json of a snapshot with a million files is about 100 MB; a larger one is refused.
constexpr std::size_t kChecksumsCap = std::size_t{256} << 20;
}  // namespace

json::Json to_json(const VerifyResult& r) {
  json::Json out = json::Json::object();
  out["ok"] = r.ok;
  out["has_baseline"] = r.has_baseline;
  out["checked"] = r.checked;
  out["changed"] = r.changed;
  out["missing"] = r.missing;
  return out;
}

Result<SnapshotPlace> find_snapshot(const std::string& id) {
  QV_TRY_ASSIGN(auto parsed, backup::archive::parse_backup_id(id));
  if (!parsed.timestamp) return fail("Not an archive id (need <udid>@<timestamp>).");
  for (const auto& root : settings::all_locations()) {
    if (!settings::is_connected(root)) continue;
    fs::path folder = fs::path(root) / "archives" / parsed.udid / *parsed.timestamp;
    // Reached through a link, the folder would be outside the location: not one of its archives.
    if (util::is_beneath_without_links(root, folder, S_IFDIR))
      return SnapshotPlace{parsed.udid, folder};
  }
  return fail("That archive no longer exists.");
}

Result<VerifyResult> verify_snapshot_folder(const fs::path& folder, const std::string& id,
                                            const VerifyProgress& progress,
                                            std::chrono::nanoseconds gap) {
  VerifyResult result;
  fs::path list = folder / kChecksumsFile;
  struct stat st{};
  if (::stat(list.c_str(), &st) != 0) return result;

  auto text = util::read_file(list, kChecksumsCap);
  if (!text) return fail(fmt::format("Couldn't read {}: {}", kChecksumsFile, text.error()));
  auto checksums = parse_checksums(*text);
  if (!checksums) return fail(fmt::format("{} is invalid: {}", kChecksumsFile, checksums.error()));

  result.has_baseline = true;
  result.checked = checksums->files.size();
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  uint64_t done = 0;
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_event = Clock::time_point::min();
  for (const auto& [key, digest] : checksums->files) {
    bool inside = dir && is_inside_key(key);
    util::UniqueFd file(inside ? open_regular_beneath(dir.get(), key) : -1);
    // Opened: it exists. Not opened: absent (ENOENT, which a walk without links reports only
    // when following them would not find it either), or its status tells missing from changed.
    bool present =
        file || (inside && errno != ENOENT && ::fstatat(dir.get(), key.c_str(), &st, 0) == 0);
    if (!present) {
      result.missing.push_back(key);
    } else {
      auto hashed = file ? sha256_fd(file.get(), folder / key) : Result<std::string>(fail(""));
      if (!hashed || *hashed != digest) result.changed.push_back(key);
    }
    ++done;
    if (progress && (done == 1 || done == result.checked || Clock::now() >= next_event)) {
      progress(json::Json{{"id", id}, {"done", done}, {"total", result.checked}});
      next_event = Clock::now() + gap;
    }
  }
  result.ok = result.changed.empty() && result.missing.empty();
  return result;
}

Result<VerifyResult> verify_archive_in(const std::string& id, const VerifyProgress& progress) {
  QV_TRY_ASSIGN(SnapshotPlace place, find_snapshot(id));
  return verify_snapshot_folder(place.folder, id, progress);
}

}  // namespace qv::archives
