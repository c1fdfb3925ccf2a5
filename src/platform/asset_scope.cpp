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

// Whether `dir` or one of its ancestors holds a recursive grant, which allows everything in
// `dir` already.
bool AssetScope::covered_recursively(const fs::path& dir) const {
  for (fs::path p = dir;; p = p.parent_path()) {
    if (recursive_.count(p)) return true;
    if (!p.has_relative_path()) return false;  // the root was the last to look at
  }
}

void AssetScope::allow_directory(const fs::path& dir, bool recursive) {
  if (dir.empty()) return;
  fs::path d = normalised(dir);
  std::lock_guard lock(mutex_);
  if (covered_recursively(d)) return;
  if (!recursive) {
    direct_.insert(std::move(d));
    return;
  }
  // Grants inside the new folder are covered by it from now on.
  auto inside = [&](const fs::path& p) { return below(d, p); };
  std::erase_if(recursive_, inside);
  std::erase_if(direct_, inside);
  recursive_.insert(std::move(d));
}

std::size_t AssetScope::grant_count() const {
  std::lock_guard lock(mutex_);
  return recursive_.size() + direct_.size();
}

bool AssetScope::allows(const fs::path& canonical) const {
  fs::path parent = canonical.parent_path();
  std::lock_guard lock(mutex_);
  // A folder grants its files but not itself.
  return parent != canonical && (direct_.count(parent) || covered_recursively(parent));
}

Result<fs::path, CodedError<AssetScope::Refusal>> AssetScope::resolve(std::string_view requested) const {
  using Error = CodedError<Refusal>;
  const Error outside{Refusal::Forbidden, "forbidden: outside the granted folders"};
  const Error missing{Refusal::NotFound, "not found"};
  fs::path p(requested);
  if (!p.is_absolute()) return fail(Error{Refusal::Forbidden, "forbidden: not an absolute path"});
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  if (ec) return fail(allows(normalised(p)) ? missing : outside);
  if (!allows(canonical)) return fail(outside);
  if (!fs::is_regular_file(canonical, ec)) return fail(missing);
  return canonical;
}

}  // namespace qv::platform
