/*
 * Resolves and removes the search index folder; both calls must name the same folder or clean-up
 * misses it.
 */
#include "messages/search_index_cleanup.h"

#include "util/temp_root.h"

namespace qv::messages::search_index {

Result<std::filesystem::path> search_index_dir() { return util::temp_root_folder("quillvault-search"); }

void clear_search_indexes() { util::remove_temp_root_folder("quillvault-search"); }

}  // namespace qv::messages::search_index
