#include "backup/scratch.h"

#include "util/temp_root.h"

namespace qv::backup {

Result<std::filesystem::path> decrypted_scratch_dir() {
  return util::temp_root_folder("quillvault-decrypted");
}

void clear_decrypted_scratch() { util::remove_temp_root_folder("quillvault-decrypted"); }

}  // namespace qv::backup
