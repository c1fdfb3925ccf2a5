// Deflate64 (zip method 9), which zlib does not read: Deflate with a 64 KiB window, length code
// 285 = 3 + 16 extra bits and distance codes 30/31 (32769/49153 + 14 bits). A canonical-Huffman
// inflater that pulls bits from the entry's pieces and flushes output in bounded chunks.
#include <array>
#include <cstring>
#include <string>

#include "zip/codecs.h"

namespace qv::zip::detail {

namespace {

// Decodes one stream block by block: run() reads a 3-bit header and passes the block to stored(),
// fixed() or dynamic(), and the last two end in codes(). Input goes from in_ through piece_ to
// byte(), bits() and decode(), which share one bit buffer. Output gathers in buf_ at pos_, and the
// same buffer is the history that matches copy from. room() has to come before a write to buf_,
// and flush() sends bytes out before it slides them. An Inflater serves one stream, as its
// counters are never reset.
constexpr int kMaxBits = 15;
constexpr std::size_t kWindow = 65536;
// Room for a full window of history plus the longest match (3 + 65535 bytes).
constexpr std::size_t kBuffer = 4 * kWindow;

// Indexed, like kLengthExtra, by symbol minus 257: symbol 266 is index 9, base 13 with 1 extra
// bit, so a length of 13 or 14.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The largest distance is 49153 + 16383 = 65536, exactly kWindow, so a buffer that has slid still
// holds whatever a match can name.
constexpr std::array<std::uint32_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// A canonical code needs no tree: count holds the number of codes of each length, and symbol lists
// the symbols by length, then by value. Lengths 1, 2, 2 for symbols 0, 1, 2 mean the codes 0, 10,
// 11.
struct Huffman {
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, 288> symbol{};
};

// Builds the decoding tables from code lengths. Returns false for an over-subscribed set, or
// an incomplete one other than a single code of length 1 (as zlib accepts).
bool build(Huffman& h, const std::uint8_t* lengths, int n) {
  h.count.fill(0);
  for (int i = 0; i < n; ++i) h.count[lengths[i]]++;
  if (h.count[0] == n) return true;  // no codes: only an error if one is used
  // left is the number of codes still free: it doubles with each bit and drops by the codes used.
  // Lengths 1, 2, 2 give 2 - 1 = 1, then 2 - 2 = 0, a full set; three codes of length 1 give 2 - 3
  // = -1.
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;
  }
  // offs[len] is the first slot for that length, and filling in symbol order keeps ties sorted by
  // value, which decode() relies on.
  std::array<std::uint16_t, kMaxBits + 1> offs{};
  for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
  for (int i = 0; i < n; ++i)
    if (lengths[i] != 0) h.symbol[offs[lengths[i]]++] = static_cast<std::uint16_t>(i);
  return left == 0 || (n - h.count[0] == 1 && h.count[1] == 1);
}

class Inflater {
 public:
  Inflater(const In& in, const Out& out) : in_(in), out_(out), buf_(kBuffer, '\0') {}

  Status<> run() {
    bool last = false;
    while (!last) {
      QV_TRY_ASSIGN(auto header, bits(3));
      last = (header & 1) != 0;
      switch (header >> 1) {
        case 0:
          QV_TRY(stored());
          break;
        case 1:
          QV_TRY(fixed());
          break;
        case 2:
          QV_TRY(dynamic());
          break;
        default:
          return damaged("bad block type");
      }
    }
    return flush(true);
  }

 private:
  static Failure<std::string> damaged(const char* why) {
    return fail(std::string("damaged Deflate64 data (") + why + ")");
  }

  // Called only when piece_ is used up, since the new view replaces it. An empty piece is how in_
  // reports its end, so needing more then means a cut-off stream.
  Status<> refill() {
    QV_TRY_ASSIGN(auto piece, in_());
    if (piece.empty()) return damaged("it ends early");
    piece_ = piece;
    return ok();
  }

  Result<std::uint32_t> byte() {
    if (piece_.empty()) {
      QV_TRY(refill());
    }
    auto b = static_cast<unsigned char>(piece_[0]);
    piece_.remove_prefix(1);
    return std::uint32_t{b};
  }

  // Takes bits lowest first and reads a byte only when too few are held, so fewer than 8 remain
  // afterwards. From 0xb5 (10110101), bits(3) gives 101 = 5 and keeps 10110. A need of 0 gives 0
  // without reading, as for codes with no extra bits.
  Result<std::uint32_t> bits(int need) {
    while (bit_count_ < need) {
      QV_TRY_ASSIGN(auto b, byte());
      bit_buf_ |= std::uint64_t{b} << bit_count_;
      bit_count_ += 8;
    }
    auto v = static_cast<std::uint32_t>(bit_buf_ & ((std::uint64_t{1} << need) - 1));
    bit_buf_ >>= need;
    bit_count_ -= need;
    return v;
  }

  // first is the lowest code of the current length and index the slot of its symbol. With lengths
  // 1, 2, 2 and the bits 1, 0: at length 1, 1 - 1 < 0 fails, so index becomes 1 and both first and
  // code become 2; the next bit leaves code at 2, 2 - 2 < 2 holds, and symbol[1 + 0] is the
  // result.
  Result<int> decode(const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      QV_TRY_ASSIGN(auto b, bits(1));
      code |= static_cast<int>(b);
      int count = h.count[len];
      if (code - count < first) return int{h.symbol[index + (code - first)]};
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return damaged("bad Huffman code");
  }

  // Hands produced bytes to the output; keeps the last window for back-references.
  Status<> flush(bool all) {
    // Sending comes before the slide, which would overwrite bytes not yet sent.
    if (pos_ > flushed_) {
      QV_TRY(out_(std::string_view(buf_.data() + flushed_, pos_ - flushed_)));
      flushed_ = pos_;
    }
    if (!all && pos_ > kWindow) {
      std::memmove(buf_.data(), buf_.data() + pos_ - kWindow, kWindow);
      pos_ = flushed_ = kWindow;
    }
    return ok();
  }

  // Makes room for `n` more bytes at pos_.
  Status<> room(std::size_t n) {
    // When this fails, pos_ is above 262144 - 65538 and so beyond kWindow: flush(false) does
    // slide, and leaves 196608 free bytes, more than the longest match.
    if (pos_ + n <= buf_.size()) return ok();
    return flush(false);
  }

  Status<> stored() {
    bit_buf_ = 0;
    bit_count_ = 0;  // to the byte boundary (the bit buffer never holds whole unread bytes here)
    std::uint32_t len = 0, nlen = 0;
    for (int i = 0; i < 2; ++i) {
      QV_TRY_ASSIGN(auto b, byte());
      len |= b << (8 * i);
    }
    for (int i = 0; i < 2; ++i) {
      QV_TRY_ASSIGN(auto b, byte());
      nlen |= b << (8 * i);
    }
    if (len != (~nlen & 0xffff)) return damaged("stored block length check");
    while (len > 0) {
      if (piece_.empty()) {
        QV_TRY(refill());
      }
      QV_TRY(room(1));
      // At least 1, because refill() gives a non-empty piece and room(1) a free byte, so the loop
      // always advances.
      std::size_t n = std::min<std::size_t>({len, piece_.size(), buf_.size() - pos_});
      std::memcpy(buf_.data() + pos_, piece_.data(), n);
      pos_ += n;
      total_ += n;
      piece_.remove_prefix(n);
      len -= static_cast<std::uint32_t>(n);
    }
    return ok();
  }

  Status<> codes(const Huffman& lencode, const Huffman& distcode) {
    for (;;) {
      QV_TRY_ASSIGN(auto sym, decode(lencode));
      if (sym < 256) {
        QV_TRY(room(1));
        buf_[pos_++] = static_cast<char>(sym);
        ++total_;
        continue;
      }
      if (sym == 256) return ok();
      int li = sym - 257;
      if (li >= 29) return damaged("bad length code");
      QV_TRY_ASSIGN(auto extra, bits(kLengthExtra[li]));
      std::size_t len = kLengthBase[li] + extra;
      QV_TRY_ASSIGN(auto dsym, decode(distcode));
      if (dsym >= 32) return damaged("bad distance code");
      QV_TRY_ASSIGN(auto dextra, bits(kDistExtra[dsym]));
      std::size_t dist = kDistBase[dsym] + dextra;
      // total_ counts the whole stream, while pos_ drops back to kWindow after a slide. A distance
      // that passes both tests therefore lies inside buf_.
      if (dist > total_ || dist > kWindow) return damaged("distance too far back");
      QV_TRY(room(len));
      char* p = buf_.data();
      // Copied byte by byte because the source may run into bytes just written: after "ab",
      // distance 2 and length 5 append "ababa".
      for (std::size_t i = 0; i < len; ++i, ++pos_) p[pos_] = p[pos_ - dist];
      total_ += len;
    }
  }

  Status<> fixed() {
    if (!fixed_ready_) {
      std::uint8_t lengths[288 + 32];
      int i = 0;
      for (; i < 144; ++i) lengths[i] = 8;
      for (; i < 256; ++i) lengths[i] = 9;
      for (; i < 280; ++i) lengths[i] = 7;
      for (; i < 288; ++i) lengths[i] = 8;
      for (int d = 0; d < 32; ++d) lengths[288 + d] = 5;
      // Both sets are complete (24 codes of 7 bits, 152 of 8 and 112 of 9; 32 of 5), so the
      // results need no check.
      build(fixed_len_, lengths, 288);
      build(fixed_dist_, lengths + 288, 32);
      fixed_ready_ = true;
    }
    return codes(fixed_len_, fixed_dist_);
  }

  Status<> dynamic() {
    auto hlit = bits(5), hdist = bits(5), hclen = bits(4);
    if (!hlit || !hdist || !hclen) return damaged("it ends early");
    int nlen = static_cast<int>(*hlit) + 257, ndist = static_cast<int>(*hdist) + 1;
    int ncode = static_cast<int>(*hclen) + 4;
    if (nlen > 286) return damaged("too many length codes");
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::uint8_t lengths[320] = {};
    for (int i = 0; i < ncode; ++i) {
      QV_TRY_ASSIGN(auto b, bits(3));
      lengths[kOrder[i]] = static_cast<std::uint8_t>(b);
    }
    // lencode serves twice: first for the code that packs the lengths, then rebuilt for literals
    // and lengths. Its table no longer needs lengths, so the loop can overwrite that array from
    // index 0.
    Huffman lencode, distcode;
    if (!build(lencode, lengths, 19)) return damaged("bad code-length code");
    int index = 0;
    // Both sets of lengths form one run, at most 286 + 32 = 318 long, and a repeat may cross from
    // the first into the second.
    while (index < nlen + ndist) {
      QV_TRY_ASSIGN(auto sym, decode(lencode));
      if (sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t value = 0;
      std::uint32_t repeat;
      if (sym == 16) {
        if (index == 0) return damaged("repeat with no previous length");
        value = lengths[index - 1];
        QV_TRY_ASSIGN(auto r, bits(2));
        repeat = 3 + r;
      } else if (sym == 17) {
        QV_TRY_ASSIGN(auto r, bits(3));
        repeat = 3 + r;
      } else {
        QV_TRY_ASSIGN(auto r, bits(7));
        repeat = 11 + r;
      }
      if (index + static_cast<int>(repeat) > nlen + ndist) return damaged("too many lengths");
      while (repeat--) lengths[index++] = value;
    }
    if (lengths[256] == 0) return damaged("no end-of-block code");
    if (!build(lencode, lengths, nlen)) return damaged("bad literal/length code");
    if (!build(distcode, lengths + nlen, ndist)) return damaged("bad distance code");
    return codes(lencode, distcode);
  }

  const In& in_;
  const Out& out_;
  std::string_view piece_;
  std::uint64_t bit_buf_ = 0;
  int bit_count_ = 0;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t flushed_ = 0;
  std::uint64_t total_ = 0;
  Huffman fixed_len_, fixed_dist_;
  bool fixed_ready_ = false;
};

}  // namespace

Status<> decode_deflate64(const In& in, const Out& out) { return Inflater(in, out).run(); }

}  // namespace qv::zip::detail
