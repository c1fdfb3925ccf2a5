// libFuzzer target: keybag TLV parsing and RFC 3394 unwrapping of what it finds, on any bytes.
// No derivation runs here: iteration counts from the input would make single runs unbounded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup/keybag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto keybag = qv::backup::keybag::parse(bytes);
  if (!keybag) return 0;
  qvl::Key256 kek{};
  for (const auto& block : keybag->blocks) (void)qv::backup::keybag::aes_unwrap(kek, block.wrapped_key);
  return 0;
}
