// Zip archives: a writer that streams entries with bounded memory and a reader that decodes the
// methods bundles may carry (stored, Deflate, Deflate64, bzip2, LZMA, Zstandard, XZ) while
// refusing archives that lie about their sizes, overlap their entries or span disks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qv::zip {

// ---------------------------------------------------------------------------------------------
// Shared pieces

// An MS-DOS date and time as zip headers store them (two-second resolution).
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = (1 << 5) | 1;  // 1980-01-01
};

// The UTC moment as an MS-DOS date and time; a moment before 1980 or after 2107 becomes
// 1980-01-01 00:00:00.
DosTime dos_time(std::chrono::system_clock::time_point moment);

// The entry name for a relative path's bytes: backslashes become forward slashes and every
// sequence that is not valid UTF-8 becomes U+FFFD.
std::string entry_name_for(std::string_view relative_path);

enum Method : std::uint16_t {
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstd = 93,
  kXz = 95,
};

// ---------------------------------------------------------------------------------------------
// Writer

// One entry compressed and ready to append: its name, CRC-32, sizes and compressed bytes, kept
// in memory up to a bound and beyond it in an unlinked file of the private temporary root.
// Made by `prepare_file` / `prepare_bytes` on any thread; appended by `Writer::add` in order.
class PreparedEntry {
 public:
  PreparedEntry();
  PreparedEntry(PreparedEntry&&) noexcept;
  PreparedEntry& operator=(PreparedEntry&&) noexcept;
  ~PreparedEntry();

  const std::string& name() const;
  std::uint64_t size() const;
  std::uint64_t compressed_size() const;
  std::uint32_t crc32() const;

  struct State;
  explicit PreparedEntry(std::unique_ptr<State> state);
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Compresses the regular file at `path` (links followed; a FIFO or device is refused) for an
// entry `name` with `method` (kDeflate at level 6, or kStored), reading it in pieces, never
// whole. Safe to call on several threads at once. Failures: "reading {path}: {system message}"
// when the file cannot be read, else the compressor's or the spill file's message (which never
// begins with "reading ").
Result<PreparedEntry> prepare_file(std::string name, const std::filesystem::path& path,
                                   std::uint16_t method = kDeflate);
// The same for bytes already in memory.
Result<PreparedEntry> prepare_bytes(std::string name, std::string_view bytes,
                                    std::uint16_t method = kDeflate);

// One entry's Deflate stream compressed on worker threads while its bytes are still being made,
// and not necessarily in entry order: the bytes come as segments, each with its place in the
// entry, cut into pieces as they fill. A piece is primed with the bytes before it in its segment
// and ends in a sync flush; a segment's first piece starts fresh, so a segment can be made before
// the bytes that precede it in the entry (a header known only at the end). The entry holds the
// segments' bytes in place order, exactly; only its compressed bytes differ from a single
// stream's. Compressed pieces wait in an unlinked file of the private temporary root, and at
// most a few pieces are in memory at once. Not thread-safe.
class SegmentedDeflate {
 public:
  // Fails with the system's message when the waiting file cannot be made.
  static Result<SegmentedDeflate> create(unsigned threads);
  SegmentedDeflate(SegmentedDeflate&&) noexcept;
  SegmentedDeflate& operator=(SegmentedDeflate&&) noexcept;
  ~SegmentedDeflate();

  // Ends the current segment and starts the one at `place` (places are unique).
  void begin(std::uint64_t place);
  void write(std::string_view bytes);
  // The entry `name`: every segment in place order, then the final block; it takes over the
  // waiting file, so this is the last call. The first failure of a compressor or of the waiting
  // file otherwise.
  Result<PreparedEntry> finish(std::string name);

  struct State;

 private:
  explicit SegmentedDeflate(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A zip file written to a temporary file beside `dest` and published over it by `finish`
// (fsync, rename, folder fsync), so a failed export never leaves a partial bundle. Every entry
// carries the one given time, Unix attributes 0o100644, no extra field but a ZIP64 one where
// its sizes or offset need it, and the UTF-8 flag when its name is not ASCII. The end records
// are ZIP64 ones when the entry count, the central directory's size or offset require it.
// Not thread-safe; entries are written in the order they are added.
class Writer {
 public:
  // Creates the temporary file (O_EXCL, 0666 before the umask). Fails with the system message.
  static Result<Writer> create(const std::filesystem::path& dest, DosTime time);
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // Appends one prepared entry (local header, then its compressed bytes).
  Status<> add(PreparedEntry entry);
  // Compresses and appends one entry from a file or from bytes.
  Status<> add_file(std::string name, const std::filesystem::path& path,
                    std::uint16_t method = kDeflate);
  Status<> add_bytes(std::string name, std::string_view bytes, std::uint16_t method = kDeflate);

  struct FileSource {
    std::string name;
    std::filesystem::path path;
  };
  // Compresses `files` (Deflate) on up to `threads` worker threads, a bounded number ahead of
  // the writer, and appends them in the given order. Stops at the first failure, which is
  // that entry's `prepare_file` failure or the write's (the OS error text).
  // With `split` above zero a file is compressed in pieces of `split` bytes side by side, each
  // primed with the 32 KiB before it and ended by a sync flush, so that one large file keeps
  // every thread busy. The entry is still one Deflate stream at level 6 with the file's exact
  // bytes; only its compressed bytes differ from a single stream's (a file of at most `split`
  // bytes is one piece and comes out the same). A file that changes size while it is read fails.
  Status<> add_files(const std::vector<FileSource>& files, unsigned threads, std::size_t split = 0);

  // Writes the central directory and end records, then publishes the file at `dest`.
  Status<> finish();

  std::uint64_t entry_count() const;

  struct State;

 private:
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Reader

struct Entry {
  std::string name;  // raw bytes of the central directory name (may hold a NUL: see check_name)
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t version_made_by = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;  // of the local header
  std::uint64_t data_offset = 0;   // of the compressed bytes, after the local header

  bool encrypted() const { return (flags & 0x41) != 0 || method == 99; }
  // Made on Unix with the file type of a symbolic link in its attributes.
  bool is_symlink() const;
  // A name ending in "/" or "\".
  bool is_directory() const;
};

// Bounds applied while reading the central directory; the defaults suit bundles.
struct Limits {
  std::uint64_t max_entries = 4'000'000;
  std::size_t max_name_length = 4096;
  // The sum of every entry's declared size may not exceed this.
  std::uint64_t max_total_size = std::uint64_t{1} << 42;  // 4 TiB
};

// Receives an entry's decompressed bytes in order. The bytes are not yet verified: a failure
// of the CRC or of the declared size is reported after the last call, so a caller writes them
// somewhere it discards on failure. A failure returned here stops the extraction and is its
// result.
using Sink = std::function<Status<>(std::string_view bytes)>;

// An open zip archive whose central directory has been read and checked: the signature and
// counts of the end records (ZIP64 included), a single disk, every entry's local header
// (signature, name and method agree with the central directory), no entry's header and data
// overlapping another's or the central directory, declared sizes within the file for stored
// entries and within the limits for all. Thread-safe for concurrent `extract` calls.
class Reader {
 public:
  // Failures: the system message when the file cannot be opened, else the reason the archive
  // is refused, e.g. "not a zip archive (no end of central directory record)".
  static Result<Reader> open(const std::filesystem::path& path, const Limits& limits = {});
  static Result<Reader> open_fd(util::UniqueFd fd, const Limits& limits = {});
  // Reads an archive held in memory (tests, fuzzing).
  static Result<Reader> open_bytes(std::string bytes, const Limits& limits = {});

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  const std::vector<Entry>& entries() const;

  // Streams the entry's decompressed bytes into `sink`. Fails for an encrypted entry, an
  // unsupported method, damaged data, data longer or shorter than the declared size, or a
  // CRC mismatch; each text names the entry.
  Status<> extract(const Entry& entry, const Sink& sink) const;
  // Streams into `fd` with write(2). `before_write(bytes written so far)` is called before each
  // piece is written; a failure it returns (e.g. free space below a headroom) stops the copy.
  Status<> extract_to_fd(const Entry& entry, int fd,
                         const std::function<Status<>(std::uint64_t)>& before_write = {}) const;
  // The whole entry in memory, for small entries; refused above `max_size`.
  Result<std::string> read_all(const Entry& entry, std::uint64_t max_size) const;

  struct State;

 private:
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Names

// A name that can be unpacked under a folder: no NUL, no backslash, not empty, not beginning
// with "/", and no ".." component that climbs above the top (a "." leaves the depth alone,
// ".." lowers it, anything else raises it). Returns the relative path to use (the name as it
// is) or nullopt when the name is unsafe.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name);

// The first name carried by more than one entry, if any.
std::optional<std::string> find_duplicate_name(const std::vector<Entry>& entries);

// The name made printable for a message: control bytes and NUL as \xNN.
std::string printable_name(std::string_view name);

}  // namespace qv::zip
