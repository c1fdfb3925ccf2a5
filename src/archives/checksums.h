// The `Checksums` record of a snapshot and its file checksums.json: the SHA-256 of every file
// the snapshot held when it was built, keyed by relative path in byte order.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qv::archives {

inline constexpr const char* kChecksumsFile = "checksums.json";

struct Checksums {
  std::string algo = "sha256";
  // std::string compares as unsigned bytes, so the map keeps the keys in byte order.
  std::map<std::string, std::string> files;
};

// The indented form written into a snapshot (`algo`, then `files` in key order).
std::string write_checksums(const Checksums& checksums);

// Reads checksums.json text: `algo` and `files` (an object of texts) required, a duplicate key or
// a wrong type fails with the JSON reader's text; other keys are ignored.
Result<Checksums> parse_checksums(std::string_view text);

}  // namespace qv::archives
