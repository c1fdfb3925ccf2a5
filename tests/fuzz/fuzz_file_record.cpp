// libFuzzer target: an encrypted backup's per-file Manifest.db record (NSKeyedArchiver property
// list) read for its size and classed key, then unwrapping that key under a fixed class key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup/unlocked_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = qv::backup::read_file_record(bytes);
  if (!record) return 0;
  qv::backup::UnlockedKeys keys;
  keys.class_keys[3] = qvl::Key256{};
  (void)keys.unwrap_classed_key(record->classed_key);
  return 0;
}
