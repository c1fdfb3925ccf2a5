// Zip header fields and signatures, shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/little_endian.h"

namespace qv::zip::detail {

using util::le::get16;
using util::le::get32;
using util::le::get64;
using util::le::put16;
using util::le::put32;
using util::le::put64;

// Signatures are little-endian values: 0x04034b50 stands in the file as 50 4B 03 04, which begins
// with "PK".
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// Sizes of the fixed parts only. A local header with a 9-byte name and no extra field takes 39
// bytes.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;

}  // namespace qv::zip::detail
