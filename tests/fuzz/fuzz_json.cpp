// libFuzzer target: the strict JSON reader. What it accepts, written compact or indented, reads
// back as the same value.
#include "fuzz_support.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = qv::json::parse_strict(qv::fuzz::as_text(data, size));
  if (!value) return 0;
  auto compact = qv::json::parse_strict(qv::json::dump_compact(*value));
  qv::fuzz::check(compact && *compact == *value, "compact text reads back as the value");
  auto pretty = qv::json::parse_strict(qv::json::dump_pretty(*value));
  qv::fuzz::check(pretty && *pretty == *value, "indented text reads back as the value");
  return 0;
}
