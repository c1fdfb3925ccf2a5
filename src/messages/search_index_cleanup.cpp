#include "messages/search_index_cleanup.h"

#include "util/temp_root.h"

namespace qv::messages::search_index {

Result<std::filesystem::path> search_index_dir() {
  auto root = util::private_temp_root();
  if (!root) return fail(root.error());
  return *root / "quillvault-search";
}

void clear_search_indexes() {
  auto dir = search_index_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
}

}  // namespace qv::messages::search_index
