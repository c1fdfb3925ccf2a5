// libFuzzer target: Manifest.mbdb parsing on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup/mbdb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto index = qv::backup::mbdb::parse(bytes);
  // The lookup needs an index, so bytes the parser refuses end the run there; neither result is
  // compared with anything.
  if (index) (void)index->contains("HomeDomain", "Library/SMS/sms.db");
  return 0;
}
