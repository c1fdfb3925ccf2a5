// Binary property lists written byte by byte, for shapes that no plist writer will produce:
// nesting far beyond any real file, shared objects and cycles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

// bplist00 of `objects` (each a marker byte and its payload, references 4 bytes wide), root 0.
inline std::string bplist_of(const std::vector<std::string>& objects) {
  auto be = [](std::uint64_t v, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
  };
  std::string out = "bplist00", table;
  for (const std::string& object : objects) {
    table += be(out.size(), 4);
    out += object;
  }
  std::uint64_t table_offset = out.size();
  out += table;
  out += std::string(6, '\0') + "\x04\x04" + be(objects.size(), 8) + be(0, 8) + be(table_offset, 8);
  return out;
}

// A one-element array holding object `child`.
inline std::string array_of(std::uint32_t child) {
  std::string out = "\xA1";
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(child >> (8 * i)));
  return out;
}

// `depth` arrays, each holding the next, around an empty string.
inline std::string deep_bplist(std::uint32_t depth) {
  std::vector<std::string> objects;
  for (std::uint32_t i = 1; i < depth; ++i) objects.push_back(array_of(i));
  objects.push_back(std::string("\x50", 1));
  return bplist_of(objects);
}

// `depth` XML arrays, each holding the next.
inline std::string deep_xml_plist(std::size_t depth) {
  std::string out = "<plist>";
  for (std::size_t i = 0; i < depth; ++i) out += "<array>";
  for (std::size_t i = 0; i < depth; ++i) out += "</array>";
  return out + "</plist>";
}

}  // namespace qv::test
