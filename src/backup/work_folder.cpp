// Work folders of encrypted backups: their names, locks and generations, and their removal.
#include "backup/work_folder.h"

#include <sys/stat.h>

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
  auto scratch = decrypted_scratch_dir();
  if (!scratch) return fail(scratch.error());
  return *scratch / util::hex_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::shared_ptr<WorkFolderState> work_dir_lock(const fs::path& work_dir) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::shared_ptr<WorkFolderState>> registry;
  std::lock_guard lock(registry_mutex);
  auto& entry = registry[work_dir];
  if (!entry) entry = std::make_shared<WorkFolderState>();
  return entry;
}

std::string stamp_of_metadata(const struct stat& st) {
  unsigned __int128 ns = 0;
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
  ++state->generation;
  std::error_code ec;
  fs::remove_all(work_dir, ec);
}

uint64_t next_temp_sequence() {
  static std::atomic<uint64_t> sequence{0};
  return sequence.fetch_add(1);
}

}  // namespace qv::backup::reader
