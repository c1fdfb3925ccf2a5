// The set of folders whose files the web view may load by URL during this run: empty at start,
// widened by the backend, never narrowed. Safe to use from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qv::platform {

class AssetScope {
 public:
  // Allows the folder (and, when recursive, everything below it; else only its direct files).
  // The path is taken as given, made absolute and lexically normalised; symbolic links are not
  // resolved here, so callers that want a link's target allowed too allow both.
  void allow_directory(const std::filesystem::path& dir, bool recursive);

  // Whether a canonical path lies inside an allowed folder.
  bool allows(const std::filesystem::path& canonical) const;

  // Resolves an absolute path from a request to the regular file it names (all links resolved)
  // and checks it against the scope. Fails with "forbidden" or "not found" style texts.
  Result<std::filesystem::path> resolve(std::string_view requested) const;

 private:
  struct Entry {
    std::filesystem::path dir;
    bool recursive;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace qv::platform
