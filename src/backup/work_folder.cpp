// Work folders of encrypted backups: their names, locks and generations, and their removal.
#include "backup/work_folder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>

#include <openssl/sha.h>

#include "backup/scratch.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/utf8.h"

namespace qv::backup::reader {
namespace {

namespace fs = std::filesystem;

// Maps a backup folder to a private work folder in the decrypted scratch folder and coordinates
// its use. work_dir_for yields the path that the locking, deleting and cleaning functions take.
// Deletion first takes the in-process lock from a static registry, then the lock file shared with
// other processes, and starts a new generation under them. Partial names carry the writer's pid,
// by which the cleanup tells leftovers of ended processes from copies still being written.
std::string u128_text(unsigned __int128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

}  // namespace

Result<fs::path> work_dir_for(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  std::string text = util::display_path(ec ? dir : canonical);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  QV_TRY_ASSIGN(auto scratch, decrypted_scratch_dir());
  return scratch /
         util::hex_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::shared_ptr<WorkFolderState> work_dir_lock(const fs::path& work_dir) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::shared_ptr<WorkFolderState>> registry;
  std::lock_guard lock(registry_mutex);
  // A new path gets a null entry here, filled while the registry mutex is held, so two first
  // callers cannot end up with different locks.
  auto& entry = registry[work_dir];
  if (!entry) entry = std::make_shared<WorkFolderState>();
  return entry;
}

std::string stamp_of_metadata(const struct stat& st) {
  unsigned __int128 ns = 0;
  // Negative seconds would wrap to a huge unsigned number, so such times stay 0. 5 s and 7 ns give
  // 5000000007; 128 bits hold the product for every 64-bit second count.
  if (st.st_mtim.tv_sec >= 0)
    ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  return std::to_string(static_cast<uint64_t>(st.st_size)) + ":" + u128_text(ns);
}

Result<std::string> source_stamp(const fs::path& manifest_db) {
  struct stat st {};
  if (::stat(manifest_db.c_str(), &st) != 0)
    return fail("Unable to stat Manifest.db: " + util::os_error_text(errno));
  return stamp_of_metadata(st);
}

void delete_work_dir(const fs::path& work_dir) {
  auto state = work_dir_lock(work_dir);
  std::unique_lock lock(state->lock);
  // Without the other processes' lock the folder is deleted all the same: a failure is ignored.
  auto across = lock_across_processes(work_dir, util::LockKind::Exclusive);
  // Raised under the exclusive lock and whether or not the removal succeeds, so copies begun
  // earlier count as outdated.
  ++state->generation;
  std::error_code ec;
  fs::remove_all(work_dir, ec);
}

std::string partial_name(std::string_view file_id) {
  return std::string(file_id) + ".partial-" + std::to_string(::getpid()) + "-" +
         util::random_name_part();
}

Result<util::UniqueFd> lock_across_processes(const fs::path& work_dir, util::LockKind kind) {
  std::error_code ec;
  fs::create_directories(work_dir.parent_path(), ec);
  fs::path lock = work_dir;
  // Appends to the last name instead of adding a component: "/s/ab" becomes "/s/ab.lock".
  lock += ".lock";
  return util::lock_file(lock, kind);
}

void remove_stale_partials(const fs::path& work_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto mark = name.rfind(".partial-");
    if (mark == std::string::npos) continue;
    std::string_view rest = std::string_view(name).substr(mark + 9);
    pid_t pid = 0;
    // Parsing stops at the first non-digit: "x.partial-412-9a" gives 412 and stops at the '-'.
    // Signal 0 only probes the process, and EPERM means that it exists but may not be signalled.
    auto [end_of_pid, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // A name without a running writer's pid (one of an older form among them) is stale.
    bool running = error == std::errc() && end_of_pid != rest.data() &&
                   end_of_pid != rest.data() + rest.size() && *end_of_pid == '-' &&
                   pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
    std::error_code remove_ec;
    if (!running) fs::remove(it->path(), remove_ec);
  }
}

}  // namespace qv::backup::reader
