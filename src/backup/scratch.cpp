// The decrypted scratch folder inside the private temporary root.
#include "backup/scratch.h"

#include "platform/temp_root.h"

namespace qv::backup {

Result<std::filesystem::path> decrypted_scratch_dir() {
  return platform::temp_root_folder("quillvault-decrypted");
}

void clear_decrypted_scratch() { platform::remove_temp_root_folder("quillvault-decrypted"); }

}  // namespace qv::backup
