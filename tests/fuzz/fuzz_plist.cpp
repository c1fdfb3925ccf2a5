// libFuzzer target: the property-list wrapper (depth and size screen, then libplist) on any
// bytes, binary or XML, followed by typed reads of what it parsed, without recursion.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto document = qv::plist::parse(bytes);
  if (!document) return 0;
  std::vector<qv::plist::Node> pending{document->root()};
  while (!pending.empty()) {
    qv::plist::Node node = pending.back();
    pending.pop_back();
    (void)node.string();
    (void)node.int64();
    (void)node.uint64();
    (void)node.real();
    (void)node.data();
    (void)node.uid();
    (void)node.date();
    (void)node.find("$objects");
    for (std::size_t i = 0; i < node.size() && node.kind() == qv::plist::Kind::Array; ++i)
      pending.push_back(node.at(i));
  }
  return 0;
}
