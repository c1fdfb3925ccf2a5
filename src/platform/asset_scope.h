// The set of folders whose files the web view may load by URL during this run: empty at start,
// widened by the backend, never narrowed. Safe to use from any thread.
#pragma once

#include <filesystem>
#include <cstddef>
#include <mutex>
#include <set>
#include <string_view>

#include "util/result.h"

namespace qv::platform {

class AssetScope {
 public:
  // Allows the folder (and, when recursive, everything below it; else only its direct files).
  // The path is taken as given, made absolute and lexically normalised; symbolic links are not
  // resolved here, so callers that want a link's target allowed too allow both. Granting what
  // is already allowed (the same folder again, or one below a recursive grant) adds nothing,
  // so commands may grant on every call.
  void allow_directory(const std::filesystem::path& dir, bool recursive);

  // How many grants the scope holds after merging covered ones.
  std::size_t grant_count() const;

  // Whether a canonical path lies inside an allowed folder.
  bool allows(const std::filesystem::path& canonical) const;

  // Resolves an absolute path from a request to the regular file it names (all links resolved)
  // and checks it against the scope. A missing file outside the scope fails as Forbidden, so a
  // page cannot probe which files exist.
  enum class Refusal { Forbidden, NotFound };
  Result<std::filesystem::path, CodedError<Refusal>> resolve(std::string_view requested) const;
  // The HTTP status a media or asset request answers a refusal with.
  static int http_status(Refusal refusal) { return refusal == Refusal::Forbidden ? 403 : 404; }

 private:
  bool covered_recursively(const std::filesystem::path& dir) const;  // mutex_ held

  mutable std::mutex mutex_;
  std::set<std::filesystem::path> recursive_;  // everything below each folder
  std::set<std::filesystem::path> direct_;     // the files directly in each folder
};

}  // namespace qv::platform
