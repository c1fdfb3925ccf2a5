// Decompressors for the zip methods other than Deflate64: zlib, libbz2, liblzma and libzstd,
// each driven piece by piece with bounded memory (liblzma and zstd window limits included).
#include "zip/codecs.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

namespace qv::zip::detail {

namespace {

// The output buffer of each decoder, and so the most that one call of `out` receives from them.
constexpr std::size_t kOutChunk = 256 * 1024;
// A hostile header may ask for a dictionary of up to 4 GiB; refuse anything beyond this.
constexpr std::uint64_t kLzmaMemLimit = 256ull * 1024 * 1024;
constexpr int kZstdWindowLogMax = 27;  // 128 MiB

}  // namespace

// Pieces go through unchanged, and the empty piece is the only end mark, so the length is not
// checked here.
Status<> decode_stored(const In& in, const Out& out) {
  for (;;) {
    QV_TRY_ASSIGN(auto piece, in());
    if (piece.empty()) return ok();
    QV_TRY(out(piece));
  }
}

Status<> decode_deflate(const In& in, const Out& out) {
  z_stream z{};
  // Negative window bits select raw Deflate with a 32 KiB window: zip entries carry no zlib header
  // or checksum.
  if (inflateInit2(&z, -15) != Z_OK) return fail("the Deflate decoder could not start");
  // Frees the decoder on every way out, including the early returns inside QV_TRY.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  std::string buf(kOutChunk, '\0');
  for (;;) {
    QV_TRY_ASSIGN(auto piece, in());
    // A complete stream returns at Z_STREAM_END below, so running out of input here means it was
    // cut short.
    if (piece.empty()) return fail("damaged Deflate data (it ends early)");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    // A full output buffer may leave more output waiting inside zlib even when the input is used
    // up, so the loop goes on. If nothing was waiting, that extra call gives Z_BUF_ERROR, which is
    // not damage.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return fail("damaged Deflate data");
      std::size_t n = buf.size() - z.avail_out;
      if (n > 0) {
        QV_TRY(out(std::string_view(buf.data(), n)));
      }
      if (rc == Z_STREAM_END) return ok();
    } while (z.avail_in > 0 || z.avail_out == 0);
  }
}

Status<> decode_bzip2(const In& in, const Out& out) {
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return fail("the bzip2 decoder could not start");
  struct End {
    bz_stream& z;
    ~End() { BZ2_bzDecompressEnd(&z); }
  } end{z};
  std::string buf(kOutChunk, '\0');
  for (;;) {
    QV_TRY_ASSIGN(auto piece, in());
    if (piece.empty()) return fail("damaged bzip2 data (it ends early)");
    z.next_in = const_cast<char*>(piece.data());
    z.avail_in = static_cast<unsigned>(piece.size());
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<unsigned>(buf.size());
      int rc = BZ2_bzDecompress(&z);
      if (rc != BZ_OK && rc != BZ_STREAM_END) return fail("damaged bzip2 data");
      std::size_t n = buf.size() - z.avail_out;
      if (n > 0) {
        QV_TRY(out(std::string_view(buf.data(), n)));
      }
      // The first stream's end finishes the entry; whatever follows it in the piece is ignored.
      if (rc == BZ_STREAM_END) return ok();
      if (n == 0 && z.avail_in == 0) break;
    } while (z.avail_in > 0 || z.avail_out == 0);
  }
}

namespace {

// Runs an initialised lzma_stream over the input to LZMA_STREAM_END.
Status<> run_lzma(lzma_stream& z, const In& in, const Out& out, std::string_view first,
                  const char* what) {
  // Takes over the initialised stream and frees it on every return, so callers must not call
  // lzma_end after handing it over.
  struct End {
    lzma_stream& z;
    ~End() { lzma_end(&z); }
  } end{z};
  std::string buf(kOutChunk, '\0');
  // `first` holds compressed bytes the caller has already pulled; when it is empty, the loop
  // starts by asking `in`.
  std::string_view piece = first;
  bool input_done = false;
  for (;;) {
    if (piece.empty() && !input_done) {
      QV_TRY_ASSIGN(auto next, in());
      piece = next;
      input_done = piece.empty();
    }
    z.next_in = reinterpret_cast<const uint8_t*>(piece.data());
    z.avail_in = piece.size();
    z.next_out = reinterpret_cast<uint8_t*>(buf.data());
    z.avail_out = buf.size();
    // LZMA_FINISH tells liblzma that no more input will come. `input_done` is never reset, so the
    // action stays the same until the end, as liblzma requires.
    lzma_ret rc = lzma_code(&z, input_done ? LZMA_FINISH : LZMA_RUN);
    // Keeps what the decoder did not consume for the next pass: of 1000 bytes with 400 left in
    // `avail_in`, the first 600 are dropped.
    piece.remove_prefix(piece.size() - z.avail_in);
    std::size_t n = buf.size() - z.avail_out;
    if (n > 0) {
      QV_TRY(out(std::string_view(buf.data(), n)));
    }
    if (rc == LZMA_STREAM_END) return ok();
    if (rc == LZMA_MEMLIMIT_ERROR)
      return fail(std::string("damaged ") + what + " data (it asks for too much memory)");
    if (rc != LZMA_OK) {
      if (rc == LZMA_BUF_ERROR && input_done)
        return fail(std::string("damaged ") + what + " data (it ends early)");
      return fail(std::string("damaged ") + what + " data");
    }
    if (input_done && n == 0) return fail(std::string("damaged ") + what + " data (it ends early)");
  }
}

}  // namespace

Status<> decode_lzma(const In& in, const Out& out, std::uint64_t size, bool end_marker) {
  // The zip header (version, property size, properties) becomes a .lzma header for
  // lzma_alone_decoder: properties, then the uncompressed size or "unknown" with an end marker.
  std::string head;
  std::string_view rest;
  // The 9 header bytes may be spread over several pieces. With pieces of 4 and 100 bytes, the
  // second gives 5 to `head` and leaves 95 in `rest`, which stays usable because `in` is not
  // called again until `run_lzma` has consumed it.
  while (head.size() < 9) {
    QV_TRY_ASSIGN(auto piece, in());
    if (piece.empty()) return fail("damaged LZMA data (no header)");
    std::size_t take = std::min<std::size_t>(9 - head.size(), piece.size());
    head.append(piece.substr(0, take));
    rest = piece.substr(take);
  }
  if (static_cast<unsigned char>(head[2]) != 5 || head[3] != 0)
    return fail("damaged LZMA data (unexpected property size)");
  std::string alone = head.substr(4, 5);
  // All bits set is the .lzma format's mark for an unknown size; the decoder then relies on the
  // end marker.
  std::uint64_t declared = end_marker ? ~std::uint64_t{0} : size;
  // The size goes in little-endian order: 300 (0x12C) becomes 2C 01 and six zero bytes, making 13
  // header bytes in all.
  for (int i = 0; i < 8; ++i) alone.push_back(static_cast<char>((declared >> (8 * i)) & 0xff));
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&z, kLzmaMemLimit) != LZMA_OK)
    return fail("the LZMA decoder could not start");
  // Feed the synthesised header first; the decoder keeps no pointer to it.
  z.next_in = reinterpret_cast<const uint8_t*>(alone.data());
  z.avail_in = alone.size();
  std::string sink(64, '\0');
  z.next_out = reinterpret_cast<uint8_t*>(sink.data());
  z.avail_out = sink.size();
  lzma_ret rc = lzma_code(&z, LZMA_RUN);
  if (rc == LZMA_MEMLIMIT_ERROR) {
    lzma_end(&z);
    return fail("damaged LZMA data (it asks for too much memory)");
  }
  // An entry declared as empty may be complete as soon as its header is read.
  if (rc == LZMA_STREAM_END && size == 0 && !end_marker) {
    lzma_end(&z);
    return ok();
  }
  // The header must be consumed whole, since `run_lzma` points the stream at other input and any
  // remainder would be lost.
  if (rc != LZMA_OK || z.avail_in != 0) {
    lzma_end(&z);
    return fail("damaged LZMA data (bad properties)");
  }
  return run_lzma(z, in, out, rest, "LZMA");
}

Status<> decode_xz(const In& in, const Out& out) {
  lzma_stream z = LZMA_STREAM_INIT;
  // Without flags the decoder stops after the first XZ stream.
  if (lzma_stream_decoder(&z, kLzmaMemLimit, 0) != LZMA_OK)
    return fail("the XZ decoder could not start");
  return run_lzma(z, in, out, {}, "XZ");
}

Status<> decode_zstd(const In& in, const Out& out) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (!ctx) return fail("the Zstandard decoder could not start");
  struct End {
    ZSTD_DCtx* c;
    ~End() { ZSTD_freeDCtx(c); }
  } end{ctx};
  // A frame that asks for a larger window makes ZSTD_decompressStream return an error, which
  // bounds the memory a header can claim.
  ZSTD_DCtx_setParameter(ctx, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  std::string buf(kOutChunk, '\0');
  // Starts non-zero so that input ending before any frame is complete counts as cut short.
  std::size_t last = 1;  // 0 once a frame has ended
  bool any = false;
  for (;;) {
    QV_TRY_ASSIGN(auto piece, in());
    if (piece.empty()) {
      // The input may end only between frames, so several frames in a row decode as one entry,
      // while an entry with no bytes at all fails.
      if (last != 0 || !any) return fail("damaged Zstandard data (it ends early)");
      return ok();
    }
    any = true;
    ZSTD_inBuffer zin{piece.data(), piece.size(), 0};
    // Input left after a finished frame starts the next one; with the input used up, a non-zero
    // `last` may still mean output waiting to be flushed.
    while (zin.pos < zin.size || last > 0) {
      ZSTD_outBuffer zout{buf.data(), buf.size(), 0};
      last = ZSTD_decompressStream(ctx, &zout, &zin);
      if (ZSTD_isError(last)) return fail("damaged Zstandard data");
      if (zout.pos > 0) {
        QV_TRY(out(std::string_view(buf.data(), zout.pos)));
      }
      // Room left in the output buffer shows that everything available was flushed, so only a new
      // piece can bring progress.
      if (zin.pos == zin.size && zout.pos < zout.size) break;
    }
  }
}

}  // namespace qv::zip::detail
