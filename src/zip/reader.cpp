// The zip reader: finds and checks the end records (ZIP64 included), reads the central
// directory, cross-checks every local header, refuses overlapping or out-of-file entries, and
// streams an entry through its decoder while holding it to its declared size and CRC-32.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "util/files.h"
#include "zip/bytes.h"
#include "zip/codecs.h"
#include "zip/zip.h"

namespace qv::zip {

using namespace detail;

namespace {

// Opens an archive, then streams entries from it on request. Opening fills State from a file or a
// byte string; load() finds the end records, parses the central directory into entries and has
// check_local_headers() set each data_offset, and a Reader is returned only if all of that passes.
// extract() then pulls an entry's bytes through read_at() into a decoder, and counts and checksums
// the output on its way to the sink. extract_to_fd() and read_all() are built on extract(), so its
// checks hold for them too.
constexpr std::size_t kReadChunk = 256 * 1024;
// The archive comment's length is a 16-bit field, so the end record starts at most kEndSize +
// 65535 bytes before the end of the file.
constexpr std::size_t kMaxEndSearch = kEndSize + 0xffff;
constexpr std::uint64_t kMaxCentralSize = 1ull << 30;
constexpr std::uint32_t kMax32 = 0xffffffffu;

Failure<std::string> refused(std::string_view why) { return fail(std::string(why)); }

}  // namespace

bool Entry::is_symlink() const {
  // The high byte 3 means a Unix host, whose file mode sits in the upper 16 bits: attributes
  // 0xa1ff0000 give mode 0120777, a link. From other hosts those bits are not read as a mode.
  return (version_made_by >> 8) == 3 && ((external_attributes >> 16) & 0170000) == 0120000;
}

bool Entry::is_directory() const {
  // A trailing backslash counts as well, although safe_relative_path() refuses names that contain
  // one.
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// Keeps control characters out of messages: a newline becomes \x0a. Bytes from 0x80 up pass
// unchanged and a backslash is not escaped, so the result cannot be turned back into the name.
std::string printable_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      out += fmt::format("\\x{:02x}", u);
    else
      out.push_back(c);
  }
  return out;
}

// Backed by fd or by memory, as in_memory says. file_size is taken once at opening and bounds the
// reads, so it must be set before load().
struct Reader::State {
  util::UniqueFd fd;
  std::string memory;
  bool in_memory = false;
  std::uint64_t file_size = 0;
  std::vector<Entry> entries;

  // Exactly `n` bytes at `offset`, or a failure.
  Status<> read_at(std::uint64_t offset, std::size_t n, std::string& out) const {
    // offset is tested first because file_size - offset would wrap for an offset past the end;
    // comparing n with the remainder avoids an offset + n that could overflow.
    if (offset > file_size || n > file_size - offset) return refused("the archive is truncated");
    if (in_memory) {
      out.assign(memory, offset, n);
      return ok();
    }
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      // pread leaves the descriptor's position alone and may return less than asked, hence the
      // loop. A 0 here means the file has shrunk since its size was taken.
      ssize_t r = ::pread(fd.get(), out.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(util::os_error_text(errno));
      if (r == 0) return refused("the archive is truncated");
      got += static_cast<std::size_t>(r);
    }
    return ok();
  }

  Status<> load(const Limits& limits);
  Status<> check_local_headers(std::uint64_t cd_offset);
};

namespace {

struct EndInfo {
  std::uint64_t count = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
  std::uint64_t cd_end = 0;  // where the central directory must end: the first end record
};

// The ZIP64 extra field fills in the central fields that hold their all-ones marker, in the
// order size, compressed size, offset, disk.
Status<> apply_zip64_extra(std::string_view extra, Entry& e, bool size_max, bool csize_max,
                           bool offset_max, bool disk_max) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    std::uint16_t id = get16(extra, at), len = get16(extra, at + 2);
    if (at + 4 + len > extra.size()) return refused("an extra field is damaged");
    if (id == kZip64ExtraId) {
      std::string_view f = extra.substr(at + 4, len);
      std::size_t p = 0;
      // Takes the next 8 bytes. Only marked fields have a value here: with compressed size and
      // offset marked, bytes 0 to 7 are the compressed size and 8 to 15 the offset, so the calls
      // below must keep their order.
      auto take = [&](std::uint64_t& v) -> bool {
        if (p + 8 > f.size()) return false;
        v = get64(f, p);
        p += 8;
        return true;
      };
      if (size_max && !take(e.size)) return refused("a ZIP64 extra field is too short");
      if (csize_max && !take(e.compressed_size)) return refused("a ZIP64 extra field is too short");
      if (offset_max && !take(e.local_offset)) return refused("a ZIP64 extra field is too short");
      if (disk_max) return refused("spanned or multi-disk archives are not supported");
      return ok();
    }
    at += 4 + len;
  }
  if (size_max || csize_max || offset_max)
    return refused("an entry needs a ZIP64 extra field that is missing");
  return ok();
}

}  // namespace

Status<> Reader::State::load(const Limits& limits) {
  if (file_size < kEndSize)
    return refused("not a zip archive (no end of central directory record)");
  // 1. The end record: the last signature whose comment reaches exactly to the end of the file.
  std::size_t tail_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kMaxEndSearch));
  std::string tail;
  QV_TRY(read_at(file_size - tail_len, tail_len, tail));
  std::optional<std::size_t> found;
  // Goes from the last possible position down to 0, and i-- > 0 lets the unsigned index reach 0
  // without wrapping. The signature's bytes may also occur inside a comment, so the comment length
  // has to fit as well.
  for (std::size_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (get32(tail, i) == kEndSig && i + kEndSize + get16(tail, i + 20) == tail_len) {
      found = i;
      break;
    }
  }
  if (!found) return refused("not a zip archive (no end of central directory record)");
  const std::uint64_t end_pos = file_size - tail_len + *found;
  std::string_view end = std::string_view(tail).substr(*found, kEndSize);
  EndInfo info;
  std::uint16_t disk = get16(end, 4), cd_disk = get16(end, 6);
  std::uint16_t disk_count = get16(end, 8), count = get16(end, 10);
  info.count = count;
  info.cd_size = get32(end, 12);
  info.cd_offset = get32(end, 16);
  info.cd_end = end_pos;

  // 2. The ZIP64 records, when a locator precedes the end record.
  std::string loc;
  bool zip64 = false;
  if (end_pos >= kZip64LocatorSize) {
    QV_TRY(read_at(end_pos - kZip64LocatorSize, kZip64LocatorSize, loc));
    zip64 = get32(loc, 0) == kZip64LocatorSig;
  }
  if (zip64) {
    std::uint32_t z64_disk = get32(loc, 4), disks = get32(loc, 16);
    std::uint64_t z64_offset = get64(loc, 8);
    if (z64_disk != 0 || disks > 1)
      return refused("spanned or multi-disk archives are not supported");
    // The record must fit in front of the locator; testing the offset first keeps the subtraction
    // from wrapping.
    if (z64_offset > end_pos - kZip64LocatorSize ||
        end_pos - kZip64LocatorSize - z64_offset < kZip64EndSize)
      return refused("the ZIP64 end record is damaged");
    std::string rec;
    QV_TRY(read_at(z64_offset, kZip64EndSize, rec));
    if (get32(rec, 0) != kZip64EndSig) return refused("the ZIP64 end record is damaged");
    if (get32(rec, 16) != 0 || get32(rec, 20) != 0 || get64(rec, 24) != get64(rec, 32))
      return refused("spanned or multi-disk archives are not supported");
    // These replace all three values of the end record, whether or not they held a marker, and the
    // directory must now end at this record instead of at end_pos.
    info.count = get64(rec, 32);
    info.cd_size = get64(rec, 40);
    info.cd_offset = get64(rec, 48);
    info.cd_end = z64_offset;
  } else if (disk != 0 || cd_disk != 0 || disk_count != count) {
    return refused("spanned or multi-disk archives are not supported");
  }

  // 3. The central directory fills the space just before the end records.
  if (info.cd_offset > info.cd_end || info.cd_end - info.cd_offset != info.cd_size)
    return refused("the central directory is not where the end record says");
  if (info.count > limits.max_entries)
    return refused(fmt::format("the archive has more than {} entries", limits.max_entries));
  // An entry takes at least kCentralHeaderSize bytes, so this ties the count to a size already
  // matched against the file. Without it, the reserve below could ask for memory that the
  // directory could never fill.
  if (info.cd_size > kMaxCentralSize || info.count > info.cd_size / kCentralHeaderSize)
    return refused("the central directory is damaged");
  std::string cd;
  QV_TRY(read_at(info.cd_offset, static_cast<std::size_t>(info.cd_size), cd));

  entries.reserve(static_cast<std::size_t>(info.count));
  std::size_t at = 0;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < info.count; ++i) {
    if (at + kCentralHeaderSize > cd.size() || get32(cd, at) != kCentralSig)
      return refused("the central directory is damaged");
    Entry e;
    e.version_made_by = get16(cd, at + 4);
    e.flags = get16(cd, at + 8);
    e.method = get16(cd, at + 10);
    e.crc32 = get32(cd, at + 16);
    e.compressed_size = get32(cd, at + 20);
    e.size = get32(cd, at + 24);
    std::size_t nlen = get16(cd, at + 28), xlen = get16(cd, at + 30), clen = get16(cd, at + 32);
    std::uint16_t entry_disk = get16(cd, at + 34);
    e.external_attributes = get32(cd, at + 38);
    e.local_offset = get32(cd, at + 42);
    std::size_t var = at + kCentralHeaderSize;
    if (var + nlen + xlen + clen > cd.size()) return refused("the central directory is damaged");
    if (nlen == 0) return refused("an entry has an empty name");
    if (nlen > limits.max_name_length) return refused("an entry name is too long");
    if (e.flags & 0x2000) return refused("the central directory is encrypted");
    e.name = cd.substr(var, nlen);
    // Has to run before the sum below, which needs the real size and not the marker. The
    // comparisons are made before the call, so filling in one field does not change which others
    // are read.
    QV_TRY(apply_zip64_extra(std::string_view(cd).substr(var + nlen, xlen), e, e.size == kMax32,
                             e.compressed_size == kMax32, e.local_offset == kMax32,
                             entry_disk == 0xffff));
    if (entry_disk != 0 && entry_disk != 0xffff)
      return refused("spanned or multi-disk archives are not supported");
    // total never passes the limit, so the subtraction cannot wrap. With a limit of 100 and a
    // total of 70, a size of 40 fails because 40 > 30.
    if (e.size > limits.max_total_size - total)
      return refused("the entries' declared sizes exceed the limit");
    total += e.size;
    entries.push_back(std::move(e));
    at = var + nlen + xlen + clen;
  }
  // The counted records must use up the directory exactly; leftover bytes refuse the archive as a
  // short directory does.
  if (at != cd.size()) return refused("the central directory is damaged");
  return check_local_headers(info.cd_offset);
}

Status<> Reader::State::check_local_headers(std::uint64_t cd_offset) {
  // 4. Every local header agrees with its central record, and no header with its data reaches
  // into another or into the central directory.
  struct Range {
    std::uint64_t begin, end;
  };
  std::vector<Range> ranges;
  ranges.reserve(entries.size() + 1);
  std::string head;
  for (Entry& e : entries) {
    std::string name = printable_name(e.name);
    auto s = read_at(e.local_offset, kLocalHeaderSize + e.name.size(), head);
    if (!s)
      return refused(fmt::format("entry {}: its local header lies outside the archive", name));
    if (get32(head, 0) != kLocalSig)
      return refused(fmt::format("entry {}: its local header is damaged", name));
    if (get16(head, 8) != e.method || std::string_view(head).substr(kLocalHeaderSize) != e.name)
      return refused(
          fmt::format("entry {}: its local header disagrees with the central directory", name));
    // Bits 0 and 6 both concern encryption; the other flag bits may differ between the two
    // headers.
    if ((get16(head, 6) & 0x41) != (e.flags & 0x41))
      return refused(
          fmt::format("entry {}: its local header disagrees with the central directory", name));
    // With flag bit 3 the CRC and sizes follow the data in a descriptor, so the local fields need
    // not hold them. Without it, a size of all ones is the ZIP64 marker and not a size to compare.
    if (!(e.flags & 0x08)) {
      std::uint32_t crc = get32(head, 14), csize = get32(head, 18), size = get32(head, 22);
      if (crc != e.crc32 || (csize != kMax32 && csize != e.compressed_size) ||
          (size != kMax32 && size != e.size))
        return refused(
            fmt::format("entry {}: its local header disagrees with the central directory", name));
    }
    // The local extra field may differ in length from the central one, so the start of the data is
    // known only now. The sum cannot wrap: read_at() has accepted local_offset, and the lengths
    // added are small.
    e.data_offset = e.local_offset + kLocalHeaderSize + e.name.size() + get16(head, 28);
    if (e.data_offset > file_size || e.compressed_size > file_size - e.data_offset)
      return refused(fmt::format("entry {}: its data run past the end of the archive", name));
    ranges.push_back({e.local_offset, e.data_offset + e.compressed_size});
  }
  // Runs to the end of the file, so an entry may not reach into the end records either.
  ranges.push_back({cd_offset, file_size});
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  // Once sorted, comparing neighbours is enough: if each range ends by the start of the next, no
  // two can meet. [0,100) and [100,180) may touch, but a range starting at 150 fails, and so do
  // two entries that share one local header.
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].begin < ranges[i - 1].end)
      return refused("entries overlap each other or the central directory");
  return ok();
}

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because unique_ptr can destroy a State only where that type is complete. A
// moved-from Reader holds no state, so entries() and extract() must not be called on it.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;
const std::vector<Entry>& Reader::entries() const { return state_->entries; }

Result<Reader> Reader::open(const std::filesystem::path& path, const Limits& limits) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(util::os_error_text(errno));
  return open_fd(std::move(fd), limits);
}

Result<Reader> Reader::open_fd(util::UniqueFd fd, const Limits& limits) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(util::os_error_text(errno));
  // The checks rest on a fixed size and on reads by position, which a pipe or a device does not
  // give.
  if (!S_ISREG(st.st_mode)) return refused("not a zip archive (not a regular file)");
  auto state = std::make_unique<State>();
  state->fd = std::move(fd);
  state->file_size = static_cast<std::uint64_t>(st.st_size);
  QV_TRY(state->load(limits));
  return Reader(std::move(state));
}

Result<Reader> Reader::open_bytes(std::string bytes, const Limits& limits) {
  auto state = std::make_unique<State>();
  // Taken before the move, after which the size of bytes can no longer be relied on.
  state->file_size = bytes.size();
  state->memory = std::move(bytes);
  state->in_memory = true;
  QV_TRY(state->load(limits));
  return Reader(std::move(state));
}

// e must come from this reader's entries(), as data_offset is set while the archive is opened. The
// sink gets bytes before the final length and CRC checks, so they are provisional until this
// returns success.
Status<> Reader::extract(const Entry& e, const Sink& sink) const {
  const std::string name = printable_name(e.name);
  if (e.encrypted())
    return refused(fmt::format("entry {}: encrypted entries are not supported", name));
  if (e.method == kStored && e.compressed_size != e.size)
    return refused(fmt::format("entry {}: a stored entry's sizes disagree", name));

  std::uint64_t offset = e.data_offset, left = e.compressed_size;
  std::string piece;
  // Gives the compressed data in pieces of at most 256 KiB, then empty views to mark the end. A
  // view points into piece, which the next call overwrites, so a decoder must be done with one
  // before it asks for another.
  In in = [&]() -> Result<std::string_view> {
    if (left == 0) return std::string_view();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadChunk));
    QV_TRY(state_->read_at(offset, n, piece));
    offset += n;
    left -= n;
    return std::string_view(piece);
  };
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  std::optional<std::string> sink_error;
  Out out = [&](std::string_view bytes) -> Status<> {
    // produced never passes e.size, so the subtraction cannot wrap. With 10 bytes declared and 8
    // already out, a piece of 3 is refused whole and the sink sees none of it.
    if (bytes.size() > e.size - produced) {
      sink_error = fmt::format("entry {}: its data exceed the declared size", name);
      return fail(*sink_error);
    }
    produced += bytes.size();
    crc = static_cast<std::uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    auto s = sink(bytes);
    // Kept so that the sink's own error is returned as it is, not reported as a decoding failure
    // of the entry.
    if (!s) sink_error = s.error();
    return s;
  };

  Status<> s = ok();
  switch (e.method) {
    case kStored:
      s = decode_stored(in, out);
      break;
    case kDeflate:
      s = decode_deflate(in, out);
      break;
    case kDeflate64:
      s = decode_deflate64(in, out);
      break;
    case kBzip2:
      s = decode_bzip2(in, out);
      break;
    case kLzma:
      // LZMA also gets the declared size and flag bit 1, which for this method tells whether the
      // stream closes with an end marker.
      s = decode_lzma(in, out, e.size, (e.flags & 0x02) != 0);
      break;
    case kZstd:
      s = decode_zstd(in, out);
      break;
    case kXz:
      s = decode_xz(in, out);
      break;
    default:
      return refused(
          fmt::format("entry {}: compression method {} is not supported", name, e.method));
  }
  if (!s) {
    if (sink_error) return fail(*sink_error);
    return refused(fmt::format("entry {}: {}", name, s.error()));
  }
  // Too much output is stopped in out, so only a shortfall is left to catch here.
  if (produced != e.size)
    return refused(fmt::format("entry {}: its data are shorter than the declared size", name));
  if (crc != e.crc32) return refused(fmt::format("entry {}: CRC-32 mismatch (damaged data)", name));
  return ok();
}

// before_write runs once for each decoded piece, not for each write(), and gets the count of bytes
// already written; if it fails, that piece is not written. On failure, what was written earlier
// stays in fd.
Status<> Reader::extract_to_fd(const Entry& entry, int fd,
                               const std::function<Status<>(std::uint64_t)>& before_write) const {
  std::uint64_t written = 0;
  return extract(entry, [&](std::string_view bytes) -> Status<> {
    if (before_write) {
      QV_TRY(before_write(written));
    }
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(util::os_error_text(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
    return ok();
  });
}

Result<std::string> Reader::read_all(const Entry& entry, std::uint64_t max_size) const {
  // Tested before the reserve, so an oversized entry costs no memory. extract() stops output at
  // entry.size, so the string does not outgrow what is reserved.
  if (entry.size > max_size)
    return refused(
        fmt::format("entry {}: larger than {} bytes", printable_name(entry.name), max_size));
  std::string all;
  all.reserve(static_cast<std::size_t>(entry.size));
  QV_TRY(extract(entry, [&](std::string_view bytes) -> Status<> {
    all.append(bytes);
    return ok();
  }));
  return all;
}

// Judges the name by its text alone and returns it unchanged, not normalized: an accepted name may
// still contain "..".
std::optional<std::filesystem::path> safe_relative_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return std::nullopt;
  long depth = 0;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(at, slash - at);
    if (part == "..") {
      // depth counts the folders below the start: "a/../b" goes 1, 0, 1 and passes, while
      // "a/../../b" meets its second ".." at 0 and is refused. Empty parts and "." do not count.
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    at = slash + 1;
  }
  return std::filesystem::path(std::string(name));
}

// Compares names byte by byte, so "a" and "A" differ, and returns the first name met a second
// time. load() does not run this check; a caller that needs unique names has to ask for it.
std::optional<std::string> find_duplicate_name(const std::vector<Entry>& entries) {
  std::set<std::string_view> seen;
  for (const Entry& e : entries)
    if (!seen.insert(e.name).second) return e.name;
  return std::nullopt;
}

}  // namespace qv::zip
