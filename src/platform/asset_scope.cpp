// The asset scope's folder list and the resolution of a requested path against it.
#include "platform/asset_scope.h"

#include <algorithm>
#include <system_error>

namespace qv::platform {

namespace fs = std::filesystem;

namespace {
fs::path normalised(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path n = abs.lexically_normal();
  // "dir/" normalises to "dir/" with an empty last component; drop it so comparisons align.
  if (!n.empty() && !n.has_filename() && n != n.root_path()) n = n.parent_path();
  return n;
}

// Whether `inner` is `outer` or lies below it, compared component by component.
bool below(const fs::path& outer, const fs::path& inner) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}
}  // namespace

void AssetScope::allow_directory(const fs::path& dir, bool recursive) {
  if (dir.empty()) return;
  std::lock_guard lock(mutex_);
  entries_.push_back({normalised(dir), recursive});
}

bool AssetScope::allows(const fs::path& canonical) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.recursive ? below(e.dir, canonical) && canonical != e.dir
                    : canonical.parent_path() == e.dir)
      return true;
  }
  return false;
}

Result<fs::path> AssetScope::resolve(std::string_view requested) const {
  fs::path p(requested);
  if (!p.is_absolute()) return fail("forbidden: not an absolute path");
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  // A missing file outside the scope is refused like an existing one: no probing of existence.
  if (ec) return fail(allows(normalised(p)) ? "not found" : "forbidden: outside the granted folders");
  if (!allows(canonical)) return fail("forbidden: outside the granted folders");
  if (!fs::is_regular_file(canonical, ec)) return fail("not found");
  return canonical;
}

}  // namespace qv::platform
