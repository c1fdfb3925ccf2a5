// The decompressors behind the reader: each pulls compressed pieces from `In` until it is empty
// and pushes decompressed pieces to `Out`; a failure of `Out` is returned as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "util/result.h"

namespace qv::zip::detail {

// The next piece of the entry's compressed bytes; an empty piece at the end.
using In = std::function<Result<std::string_view>()>;
using Out = std::function<Status<>(std::string_view)>;

Status<> decode_stored(const In& in, const Out& out);
Status<> decode_deflate(const In& in, const Out& out);
// Deflate64: Deflate with a 64 KiB window, length code 285 meaning 3 + 16 extra bits, and
// distance codes 30 and 31 (32769 and 49153, 14 extra bits each). Our own inflater.
Status<> decode_deflate64(const In& in, const Out& out);
Status<> decode_bzip2(const In& in, const Out& out);
// The zip form of LZMA: 2 version bytes, a 2-byte property size (5), 5 property bytes, then the
// raw stream; `end_marker` when general-purpose bit 1 says the stream ends with one, else it
// ends after `size` bytes.
Status<> decode_lzma(const In& in, const Out& out, std::uint64_t size, bool end_marker);
Status<> decode_zstd(const In& in, const Out& out);
Status<> decode_xz(const In& in, const Out& out);

}  // namespace qv::zip::detail
