// The decrypted scratch folder: every decrypted work folder lives under it, inside the private
// temporary root, and all of it is removed at start-up.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace qv::backup {

// <private temp root>/quillvault-decrypted.
Result<std::filesystem::path> decrypted_scratch_dir();

// Deletes the scratch folder with everything in it; every failure (none there included) is
// ignored.
void clear_decrypted_scratch();

}  // namespace qv::backup
