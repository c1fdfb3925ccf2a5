// The wall clock as the program's records store it.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::util {

// Milliseconds since the Unix epoch, UTC (the `created_ms` fields of the records).
inline std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qv::util
