// Manifest.mbdb parsing: a 6-byte magic, then variable-length records back to back. Every read
// is bounds-checked against the buffer before it happens.
#include "backup/mbdb.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "util/encoding.h"
#include "util/utf8.h"

namespace qv::backup::mbdb {
namespace {

constexpr std::string_view kMagic{"mbdb\x05\x00", 6};
constexpr std::size_t kFixedBlockSize = 40;  // mode .. property count
constexpr const char* kTruncatedRecord = "Manifest.mbdb: truncated record";
constexpr const char* kTruncatedString = "Manifest.mbdb: truncated string";

std::uint8_t byte_at(std::string_view data, std::size_t position) {
  return static_cast<std::uint8_t>(data[position]);
}

bool is_regular_file(std::uint8_t first_mode_byte) {
  return (first_mode_byte & 0xF0) == 0x80;
}

// One record, e.g. (hex, strings shortened):
//   000a 486f6d65446f6d61696e   domain "HomeDomain"
//   0012 4c6962726172792f...    path "Library/SMS/sms.db"
//   ffff ffff 0014 <20 bytes>   link target absent, data hash absent... encryption key
//   81a4 <inode 8> <uid 4> <gid 4> <mtime 4> <atime 4> <ctime 4> <size 8> 04 03
//   then 3 (name, value) string pairs.
Status<> read_record(std::string_view data, std::size_t& position, MbdbIndex& index) {
  std::optional<std::string> strings[5];  // domain, path, link target, data hash, key
  for (auto& s : strings) {
    QV_TRY_ASSIGN(auto read, read_string(data, position));
    s = std::move(read);
  }
  if (data.size() - position < kFixedBlockSize) return fail(kTruncatedRecord);
  std::uint8_t first_mode_byte = byte_at(data, position);
  std::uint8_t property_count = byte_at(data, position + kFixedBlockSize - 1);
  position += kFixedBlockSize;
  for (unsigned i = 0; i < 2u * property_count; ++i) {
    QV_TRY(read_string(data, position));
  }
  if (is_regular_file(first_mode_byte) && strings[0] && strings[1])
    index.add(std::move(*strings[0]), std::move(*strings[1]));
  return ok();
}

}  // namespace

std::size_t MbdbIndex::PairHash::operator()(const std::pair<std::string, std::string>& p) const {
  std::size_t h = std::hash<std::string>{}(p.first);
  return h ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

bool MbdbIndex::contains(std::string_view domain, std::string_view path) const {
  return entries_.count({std::string(domain), std::string(path)}) != 0;
}

void MbdbIndex::add(std::string domain, std::string path) {
  entries_.emplace(std::move(domain), std::move(path));
}

Result<std::optional<std::string>> read_string(std::string_view data, std::size_t& position) {
  if (position > data.size() || data.size() - position < 2) return fail(kTruncatedRecord);
  std::uint8_t high = byte_at(data, position), low = byte_at(data, position + 1);
  position += 2;
  if (high == 0xFF && low == 0xFF) return std::optional<std::string>();
  std::size_t length = std::size_t{high} << 8 | low;
  if (data.size() - position < length) return fail(kTruncatedString);
  std::string text = util::from_utf8_lossy(data.substr(position, length));
  position += length;
  return std::optional<std::string>(std::move(text));
}

Result<MbdbIndex> parse(std::string_view data) {
  if (data.size() <= 5 || data.substr(0, kMagic.size()) != kMagic)
    return fail("Manifest.mbdb: not an mbdb index (bad magic).");
  MbdbIndex index;
  std::size_t position = kMagic.size();
  while (position < data.size()) {
    QV_TRY(read_record(data, position, index));
  }
  return index;
}

std::string file_id(std::string_view domain, std::string_view path) {
  std::string text = fmt::format("{}-{}", domain, path);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return util::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace qv::backup::mbdb
