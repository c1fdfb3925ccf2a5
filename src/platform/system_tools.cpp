// Free space by statvfs and the `defaults` probe as a child process.
#include "platform/system_tools.h"

#include <sys/statvfs.h>

#include "util/process.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace qv::platform {

// f_bavail counts blocks of f_frsize bytes, so their product is in bytes: 1,000 blocks of 4,096
// give 4,096,000. Both are widened first, so narrower fields cannot overflow in the
// multiplication.
std::optional<std::uint64_t> available_bytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<std::string> read_default(const std::string& domain, const std::string& key,
                                        const std::string& tool) {
  auto r = process::run_captured(process::Command(tool, {"read", domain, key}));
  if (!r || !r->succeeded()) return std::nullopt;
  std::string value = util::trim(util::from_utf8_lossy(r->out));
  // A default that is set but blank gives the same answer as a missing one.
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace qv::platform
