// The folder of the search indexes of unencrypted backups, inside the private temporary root;
// removed at start-up.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace qv::messages::search_index {

// <private temp root>/quillvault-search.
Result<std::filesystem::path> search_index_dir();

// Deletes that folder with everything in it; every failure (none there included) is ignored.
void clear_search_indexes();

}  // namespace qv::messages::search_index
