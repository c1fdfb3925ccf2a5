// Manifest.mbdb, the index of backups made by iOS 9 and earlier: which (domain, path) pairs
// name regular files. Pure functions over the file's bytes; nothing here decrypts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "util/result.h"

namespace qv::backup::mbdb {

// The (domain, path) pairs of the regular-file records of one Manifest.mbdb. Immutable after
// parsing; safe to read from several threads.
class MbdbIndex {
 public:
  // Exact, case-sensitive membership.
  bool contains(std::string_view domain, std::string_view path) const;

  void add(std::string domain, std::string path);
  std::size_t size() const { return entries_.size(); }

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& p) const;
  };
  std::unordered_set<std::pair<std::string, std::string>, PairHash> entries_;
};

// The index of a whole Manifest.mbdb. Fails with "Manifest.mbdb: not an mbdb index (bad
// magic).", "Manifest.mbdb: truncated record" or "Manifest.mbdb: truncated string"; never reads
// outside `data` and returns nothing partial.
Result<MbdbIndex> parse(std::string_view data);

// One length-prefixed string at `position`, which moves past it. The length 0xFFFF means an
// absent string (nullopt). Bytes that are not UTF-8 become U+FFFD.
Result<std::optional<std::string>> read_string(std::string_view data, std::size_t& position);

// The stored file's name: SHA-1 of "{domain}-{path}" as 40 lowercase hex digits.
std::string file_id(std::string_view domain, std::string_view path);

}  // namespace qv::backup::mbdb
