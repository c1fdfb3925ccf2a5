// Where search indexes live, and their removal at start-up.
#include "messages/search/index_cleanup.h"

#include "platform/temp_root.h"

namespace qv::messages::search_index {

Result<std::filesystem::path> search_index_dir() {
  return platform::temp_root_folder("quillvault-search");
}

void clear_search_indexes() { platform::remove_temp_root_folder("quillvault-search"); }

}  // namespace qv::messages::search_index
