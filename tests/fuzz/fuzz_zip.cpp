// libFuzzer target: the zip reader on any bytes, every entry decoded and its name checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::zip::Limits limits;
  limits.max_total_size = 64ull << 20;  // keeps each run quick; decoding is bounded by it
  auto reader = qv::zip::Reader::open_bytes(std::string(reinterpret_cast<const char*>(data), size), limits);
  if (!reader) return 0;
  for (const auto& entry : reader->entries()) {
    (void)qv::zip::safe_relative_path(entry.name);
    auto s = reader->extract(entry, [](std::string_view) { return qv::ok(); });
    (void)s;  // a failure is an expected outcome for most inputs
  }
  (void)qv::zip::find_duplicate_name(reader->entries());
  return 0;
}
