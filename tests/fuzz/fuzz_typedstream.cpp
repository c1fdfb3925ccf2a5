// libFuzzer target: the attributed-body text scan on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "messages/typedstream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)qv::messages::typedstream::extract_text(bytes);
  return 0;
}
