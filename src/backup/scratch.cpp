#include "backup/scratch.h"

#include "util/temp_root.h"

namespace qv::backup {

Result<std::filesystem::path> decrypted_scratch_dir() {
  auto root = util::private_temp_root();
  if (!root) return fail(root.error());
  return *root / "quillvault-decrypted";
}

void clear_decrypted_scratch() {
  auto dir = decrypted_scratch_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
}

}  // namespace qv::backup
