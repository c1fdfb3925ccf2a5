// The zip writer: entries are compressed into bounded spills (memory, then an unlinked private
// temporary file), so each local header carries its final sizes and CRC and no data descriptor
// is needed; the archive goes through an AtomicFileWriter and is published by one rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/temp_root.h"
#include "util/atomic_file.h"
#include "util/files.h"
#include "util/utf8.h"
#include "zip/bytes.h"
#include "zip/zip.h"

namespace qv::zip {

using namespace detail;

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// Compressed bytes kept in memory per entry before they move to a temporary file.
constexpr std::size_t kSpillMemory = 4 * 1024 * 1024;
constexpr std::uint32_t kMax32 = 0xffffffffu;
constexpr std::uint16_t kUnixMadeBy = 3 << 8;
constexpr std::uint32_t kRegularFile0644 = 0100644u << 16;

// The process's file-creation mask, read without changing it (umask(2) would, for every
// thread); 022 when /proc does not say.
mode_t current_umask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 022;
  char line[256];
  unsigned mask = 022;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  std::fclose(f);
  return static_cast<mode_t>(mask & 0777);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

DosTime dos_time(std::chrono::system_clock::time_point moment) {
  std::time_t t = std::chrono::system_clock::to_time_t(moment);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return {};
  DosTime d;
  d.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  d.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return d;
}

std::string entry_name_for(std::string_view relative_path) {
  std::string name = util::from_utf8_lossy(relative_path);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// ---- PreparedEntry ----

struct PreparedEntry::State {
  std::string name;
  std::uint16_t method = kDeflate;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::string memory;   // the compressed bytes while they fit kSpillMemory
  util::UniqueFd file;  // else all of them, in an unlinked temporary file
  // Or, from SegmentedDeflate: these spans (offset, length) of `file` in order, then `memory`.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;

  Status<> spill(std::string_view bytes) {
    compressed_size += bytes.size();
    if (!file && memory.size() + bytes.size() <= kSpillMemory) {
      memory.append(bytes);
      return ok();
    }
    if (!file) {
      QV_TRY_ASSIGN(file, platform::create_scratch_file());
      QV_TRY(util::write_all(file.get(), memory));
      std::string().swap(memory);
    }
    return util::write_all(file.get(), bytes);
  }
};

PreparedEntry::PreparedEntry() : state_(std::make_unique<State>()) {}
PreparedEntry::PreparedEntry(std::unique_ptr<State> state) : state_(std::move(state)) {}
PreparedEntry::PreparedEntry(PreparedEntry&&) noexcept = default;
PreparedEntry& PreparedEntry::operator=(PreparedEntry&&) noexcept = default;
PreparedEntry::~PreparedEntry() = default;
const std::string& PreparedEntry::name() const { return state_->name; }
std::uint64_t PreparedEntry::size() const { return state_->size; }
std::uint64_t PreparedEntry::compressed_size() const { return state_->compressed_size; }
std::uint32_t PreparedEntry::crc32() const { return state_->crc; }

namespace {

// Feeds pieces of an entry's bytes through the chosen method into the spill.
class Compressor {
 public:
  explicit Compressor(PreparedEntry::State& st) : st_(st) {}
  ~Compressor() {
    if (started_) deflateEnd(&z_);
  }

  Status<> start() {
    if (st_.method == kStored) return ok();
    if (st_.method != kDeflate)
      return fail(fmt::format("compression method {} is not written", st_.method));
    if (deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail("the Deflate compressor could not start");
    started_ = true;
    return ok();
  }

  Status<> feed(std::string_view bytes, bool last) {
    st_.size += bytes.size();
    st_.crc = static_cast<std::uint32_t>(
        crc32_z(st_.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    if (st_.method == kStored) return st_.spill(bytes);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z_.avail_in = static_cast<uInt>(bytes.size());
    out_.resize(kChunk);
    int rc;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail("the Deflate compressor failed");
      std::size_t produced = out_.size() - z_.avail_out;
      if (produced > 0) {
        QV_TRY(st_.spill(std::string_view(out_.data(), produced)));
      }
    } while (z_.avail_out == 0 || (last && rc != Z_STREAM_END));
    return ok();
  }

 private:
  PreparedEntry::State& st_;
  z_stream z_{};
  bool started_ = false;
  std::string out_;
};

Result<PreparedEntry> prepare(std::string name, std::uint16_t method, int fd,
                              const std::filesystem::path* path, std::string_view bytes) {
  auto st = std::make_unique<PreparedEntry::State>();
  st->name = std::move(name);
  st->method = method;
  Compressor c(*st);
  QV_TRY(c.start());
  if (fd < 0) {
    // Memory input: feed in pieces too, so the deflate buffers stay bounded.
    do {
      std::size_t n = std::min(bytes.size(), kChunk);
      QV_TRY(c.feed(bytes.substr(0, n), n == bytes.size()));
      bytes.remove_prefix(n);
    } while (!bytes.empty());
    return PreparedEntry(std::move(st));
  }
  std::string buf(kChunk, '\0');
  std::string next(kChunk, '\0');
  // Read one piece ahead so the last piece is known when it is fed (Z_FINISH).
  auto read_piece = [&](std::string& into, std::size_t& got) -> Status<> {
    got = 0;
    while (got < into.size()) {
      ssize_t n = ::read(fd, into.data() + got, into.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fmt::format("reading {}: {}", path->string(), util::os_error_text(errno)));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return ok();
  };
  std::size_t cur = 0;
  QV_TRY(read_piece(buf, cur));
  for (;;) {
    std::size_t ahead = 0;
    if (cur == buf.size()) QV_TRY(read_piece(next, ahead));
    bool last = ahead == 0;
    QV_TRY(c.feed(std::string_view(buf.data(), cur), last));
    if (last) break;
    std::swap(buf, next);
    cur = ahead;
  }
  return PreparedEntry(std::move(st));
}

}  // namespace

Result<PreparedEntry> prepare_file(std::string name, const std::filesystem::path& path,
                                   std::uint16_t method) {
  // Non-blocking open and a regular-file check: a FIFO put in a file's place cannot hang us.
  auto opened = util::open_regular_file(path);
  if (!opened) return fail(fmt::format("reading {}: {}", path.string(), opened.error()));
  util::UniqueFd fd(*opened);
  return prepare(std::move(name), method, fd.get(), &path, {});
}

Result<PreparedEntry> prepare_bytes(std::string name, std::string_view bytes,
                                    std::uint16_t method) {
  return prepare(std::move(name), method, -1, nullptr, bytes);
}

// ---- Writer ----

struct Writer::State {
  State(util::AtomicFileWriter o, DosTime t) : out(std::move(o)), time(t) {}
  util::AtomicFileWriter out;
  DosTime time;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  std::string central;
  bool finished = false;

  Status<> append(std::string_view bytes) {
    auto s = out.append(bytes);
    if (s) offset += bytes.size();
    return s;
  }

  // Appends `length` bytes of `fd` from `from`, through one buffer kept for every entry.
  Status<> append_from(int fd, std::uint64_t from, std::uint64_t length) {
    buffer.resize(1024 * 1024);
    while (length > 0) {
      ssize_t n = ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), length),
                          static_cast<off_t>(from));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(n < 0 ? util::os_error_text(errno) : "the spill file ended early");
      QV_TRY(append(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
      from += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    return ok();
  }
  std::string buffer;
};

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;
std::uint64_t Writer::entry_count() const { return state_->count; }

Result<Writer> Writer::create(const std::filesystem::path& dest, DosTime time) {
  // AtomicFileWriter sets the mode exactly, so the mask is applied here.
  // A bundle goes to a folder of the user's: unnamed while written, nothing left if killed.
  QV_TRY_ASSIGN(auto out, util::AtomicFileWriter::open(dest, 0666 & ~current_umask(),
                                                       util::Staging::Unnamed));
  auto st = std::unique_ptr<State>(new State(std::move(out), time));
  return Writer(std::move(st));
}

Status<> Writer::add(PreparedEntry entry) {
  State& w = *state_;
  if (w.finished) return fail("the archive is already finished");
  PreparedEntry::State& e = entry.state();
  if (e.name.size() > 0xffff) return fail("entry name longer than 65,535 bytes");
  const bool big = e.size >= kMax32 || e.compressed_size >= kMax32;
  const bool far = w.offset >= kMax32;
  const std::uint16_t flags = is_ascii(e.name) ? 0 : (1 << 11);
  const std::uint16_t needed = (big || far) ? 45 : (e.method == kStored ? 10 : 20);

  // The fields that the local header and the central record share, from "version needed".
  auto put_shared = [&](std::string& out) {
    put16(out, needed);
    put16(out, flags);
    put16(out, e.method);
    put16(out, w.time.time);
    put16(out, w.time.date);
    put32(out, e.crc);
    put32(out, big ? kMax32 : static_cast<std::uint32_t>(e.compressed_size));
    put32(out, big ? kMax32 : static_cast<std::uint32_t>(e.size));
    put16(out, static_cast<std::uint16_t>(e.name.size()));
  };
  std::string local;
  put32(local, kLocalSig);
  put_shared(local);
  put16(local, big ? 20 : 0);
  local += e.name;
  if (big) {
    put16(local, kZip64ExtraId);
    put16(local, 16);
    put64(local, e.size);
    put64(local, e.compressed_size);
  }

  std::string extra;
  if (big) {
    put64(extra, e.size);
    put64(extra, e.compressed_size);
  }
  if (far) put64(extra, w.offset);
  std::string& c = w.central;
  put32(c, kCentralSig);
  put16(c, kUnixMadeBy | needed);
  put_shared(c);
  put16(c, static_cast<std::uint16_t>(extra.empty() ? 0 : extra.size() + 4));
  put16(c, 0);  // comment
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  put32(c, kRegularFile0644);
  put32(c, far ? kMax32 : static_cast<std::uint32_t>(w.offset));
  c += e.name;
  if (!extra.empty()) {
    put16(c, kZip64ExtraId);
    put16(c, static_cast<std::uint16_t>(extra.size()));
    c += extra;
  }

  QV_TRY(w.append(local));
  if (!e.spans.empty()) {
    for (const auto& [from, length] : e.spans) QV_TRY(w.append_from(e.file.get(), from, length));
    QV_TRY(w.append(e.memory));
  } else if (!e.file) {
    QV_TRY(w.append(e.memory));
  } else {
    QV_TRY(w.append_from(e.file.get(), 0, e.compressed_size));
  }
  ++w.count;
  return ok();
}

Status<> Writer::add_file(std::string name, const std::filesystem::path& path,
                          std::uint16_t method) {
  QV_TRY_ASSIGN(auto e, prepare_file(std::move(name), path, method));
  return add(std::move(e));
}

Status<> Writer::add_bytes(std::string name, std::string_view bytes, std::uint16_t method) {
  QV_TRY_ASSIGN(auto e, prepare_bytes(std::move(name), bytes, method));
  return add(std::move(e));
}

namespace {

// Up to `threads` workers, fewer when the system gives no more (none at all: the caller works
// alone). Every way out of the caller's scope sets `stop` under `m`, wakes the workers and joins
// them; declared after the state the workers share, it goes first.
class WorkerPool {
 public:
  WorkerPool(unsigned threads, const std::function<void()>& work, std::mutex& m,
             std::condition_variable& cv, bool& stop)
      : m_(m), cv_(cv), stop_(stop) {
    for (unsigned t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
      cv_.notify_all();
    }
  }
  bool empty() const { return threads_.empty(); }

 private:
  std::mutex& m_;
  std::condition_variable& cv_;
  bool& stop_;
  std::vector<std::jthread> threads_;
};

// Deflate's window: the bytes a piece may refer back to.
constexpr std::size_t kWindow = 32 * 1024;

// One piece of one file, and what its compression gave.
struct Piece {
  std::size_t file = 0;
  std::uint64_t offset = 0;
  std::size_t length = 0;
  bool last = false;
  std::string error;  // the file could not be examined: the entry fails with this
};

struct PieceDone {
  std::string compressed;
  std::uint32_t crc = 0;
};

Status<> read_exactly(int fd, char* into, std::size_t length, std::uint64_t offset,
                      const std::filesystem::path& path) {
  while (length > 0) {
    ssize_t n = ::pread(fd, into, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail(fmt::format("reading {}: {}", path.string(), util::os_error_text(errno)));
    if (n == 0)
      return fail(fmt::format("reading {}: the file changed while it was read", path.string()));
    into += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return ok();
}

// One raw Deflate stream (level 6) and output buffer per thread, reset for every piece: a fresh
// stream allocates and clears some 270 KB, and a fresh buffer the size of the piece is faulted in
// and zeroed, which together cost about as much as compressing a piece of text.
struct PieceDeflater {
  z_stream z{};
  bool started = false;
  std::string out;
  ~PieceDeflater() {
    if (started) deflateEnd(&z);
  }
};

// Deflates `input` as one part of a stream: primed with `window` (the bytes before it, at most
// 32 KiB), ended by a sync flush (byte-aligned, not final) or, when `last`, by the final block.
// The compressed bytes stay in this thread's buffer until its next piece.
Result<std::string_view> deflate_piece_here(std::string_view window, std::string_view input,
                                            bool last) {
  auto* in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  thread_local PieceDeflater d;
  z_stream& z = d.z;
  if (!d.started) {
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail("the Deflate compressor could not start");
    d.started = true;
  } else if (deflateReset(&z) != Z_OK) {
    return fail("the Deflate compressor failed");
  }
  if (!window.empty() && deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(window.data()),
                                              static_cast<uInt>(window.size())) != Z_OK)
    return fail("the Deflate compressor failed");
  std::string& out = d.out;
  out.resize(std::max<std::size_t>(out.size(), deflateBound(&z, input.size()) + 16));
  z.next_in = in;
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return fail("the Deflate compressor failed");
    bool finished = last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0);
    if (finished) break;
    std::size_t used = out.size() - z.avail_out;
    out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(out.size() - used);
  }
  return std::string_view(out.data(), out.size() - z.avail_out);
}

Result<PieceDone> deflate_piece(std::string_view window, std::string_view input, bool last) {
  PieceDone done;
  done.crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size()));
  QV_TRY_ASSIGN(auto compressed, deflate_piece_here(window, input, last));
  done.compressed.assign(compressed);
  return done;
}

// Deflates one piece as a part of its file's stream: primed with the window before it, ended
// by a sync flush (byte-aligned, not final) or, for the file's last piece, by the final block.
Result<PieceDone> compress_piece(const Writer::FileSource& source, const Piece& piece) {
  auto opened = util::open_regular_file(source.path);
  if (!opened) return fail(fmt::format("reading {}: {}", source.path.string(), opened.error()));
  util::UniqueFd fd(*opened);
  const std::size_t before =
      static_cast<std::size_t>(std::min<std::uint64_t>(piece.offset, kWindow));
  std::string data(before + piece.length, '\0');
  QV_TRY(read_exactly(fd.get(), data.data(), data.size(), piece.offset - before, source.path));
  if (piece.last) {
    char extra;
    ssize_t more = ::pread(fd.get(), &extra, 1, static_cast<off_t>(piece.offset + piece.length));
    if (more != 0)
      return fail(
          fmt::format("reading {}: the file changed while it was read", source.path.string()));
  }
  return deflate_piece(std::string_view(data).substr(0, before),
                       std::string_view(data).substr(before), piece.last);
}

// Cuts the files into pieces in order, learning each file's size when its first piece is due.
class PieceCutter {
 public:
  PieceCutter(const std::vector<Writer::FileSource>& files, std::size_t split)
      : files_(files), split_(split) {}

  bool done() const { return file_ >= files_.size(); }

  Piece next() {
    Piece p;
    p.file = file_;
    if (!size_) {
      struct ::stat st {};
      const auto& path = files_[file_].path;
      if (::stat(path.c_str(), &st) != 0) {
        p.error = fmt::format("reading {}: {}", path.string(), util::os_error_text(errno));
      } else if (!S_ISREG(st.st_mode)) {
        p.error = fmt::format("reading {}: Not a regular file", path.string());
      }
      if (!p.error.empty()) {
        p.last = true;
        ++file_;
        return p;
      }
      size_ = static_cast<std::uint64_t>(st.st_size);
    }
    p.offset = offset_;
    p.length = static_cast<std::size_t>(std::min<std::uint64_t>(*size_ - offset_, split_));
    offset_ += p.length;
    p.last = offset_ >= *size_;
    if (p.last) {
      ++file_;
      offset_ = 0;
      size_.reset();
    }
    return p;
  }

 private:
  const std::vector<Writer::FileSource>& files_;
  std::size_t split_;
  std::size_t file_ = 0;
  std::uint64_t offset_ = 0;
  std::optional<std::uint64_t> size_;
};

}  // namespace

// Workers take pieces in order, at most `window` ahead of the writer, which appends each file's
// pieces to its entry as they come and writes the entry when its last piece is in.
static Status<> add_files_split(Writer& writer, const std::vector<Writer::FileSource>& files,
                                unsigned threads, std::size_t split) {
  split = std::min<std::size_t>(split, std::size_t{1} << 30);
  const std::size_t window = std::size_t{threads} * 3;
  std::mutex m;
  std::condition_variable cv;
  PieceCutter cutter(files, split);
  std::map<std::size_t, std::pair<Piece, Result<PieceDone>>> done;
  std::size_t issued = 0, consumed = 0;
  bool stop = false;
  auto worker = [&] {
    for (;;) {
      Piece piece;
      std::size_t seq;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return stop || cutter.done() || issued < consumed + window; });
        if (stop || cutter.done()) return;
        piece = cutter.next();
        seq = issued++;
      }
      Result<PieceDone> r = piece.error.empty() ? compress_piece(files[piece.file], piece)
                                                : Result<PieceDone>(fail(piece.error));
      std::lock_guard lock(m);
      done.emplace(seq, std::make_pair(std::move(piece), std::move(r)));
      cv.notify_all();
    }
  };
  WorkerPool pool(threads, worker, m, cv, stop);
  if (pool.empty()) {
    for (const auto& f : files) QV_TRY(writer.add_file(f.name, f.path));
    return ok();
  }
  std::size_t seq = 0;
  for (const auto& file : files) {
    auto st = std::make_unique<PreparedEntry::State>();
    st->name = file.name;
    for (bool last = false; !last;) {
      std::optional<std::pair<Piece, Result<PieceDone>>> got;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done.count(seq) > 0; });
        got.emplace(std::move(done.extract(seq).mapped()));
        ++consumed;
        cv.notify_all();
      }
      ++seq;
      auto& [piece, result] = *got;
      QV_TRY_ASSIGN(PieceDone compressed, std::move(result));
      st->size += piece.length;
      st->crc = static_cast<std::uint32_t>(
          crc32_combine(st->crc, compressed.crc, static_cast<z_off_t>(piece.length)));
      QV_TRY(st->spill(compressed.compressed));
      last = piece.last;
    }
    QV_TRY(writer.add(PreparedEntry(std::move(st))));
  }
  return ok();
}

// ---- SegmentedDeflate ----

struct SegmentedDeflate::State {
  static constexpr std::size_t kPiece = 1 << 20;

  struct Job {
    std::size_t piece;
    std::string window, bytes;
  };
  struct Done {
    std::uint64_t place = 0, offset = 0, compressed = 0, size = 0;
    std::size_t seq = 0;  // within its segment
    std::uint32_t crc = 0;
  };

  util::UniqueFd file;  // the compressed pieces, as they come
  std::mutex m;
  std::condition_variable ready, space;
  std::deque<Job> jobs;
  std::size_t limit = 8, running = 0;
  std::vector<Done> pieces;
  // Buffers of compressed pieces, kept for the next ones: a new megabyte for every piece is
  // faulted in and given back to the system each time.
  std::vector<std::string> spare;
  std::uint64_t file_end = 0;
  std::string error;
  bool closing = false;
  std::vector<std::jthread> pool;  // last: joined before the state above goes away

  // The segment being written.
  std::uint64_t place = 0;
  std::size_t seq = 0;
  std::string buffer, window;

  void submit(std::string bytes) {
    if (bytes.empty()) return;
    std::string next_window = window;
    next_window.append(bytes, bytes.size() > kWindow ? bytes.size() - kWindow : 0,
                       std::string::npos);
    if (next_window.size() > kWindow) next_window.erase(0, next_window.size() - kWindow);
    std::unique_lock lock(m);
    space.wait(lock, [&] { return jobs.size() < limit || !error.empty(); });
    std::size_t id = pieces.size();
    pieces.push_back({place, 0, 0, bytes.size(), seq++, 0});
    if (pool.empty()) {
      lock.unlock();
      compress({id, std::move(window), std::move(bytes)});
    } else {
      jobs.push_back({id, std::move(window), std::move(bytes)});
      ready.notify_one();
    }
    window = std::move(next_window);
  }

  // An empty buffer, with room for a piece when one is spare.
  std::string take_spare() {
    std::lock_guard lock(m);
    if (spare.empty()) return {};
    std::string b = std::move(spare.back());
    spare.pop_back();
    return b;
  }

  void compress(Job job) {
    auto crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(job.bytes.data()), job.bytes.size()));
    auto r = deflate_piece_here(job.window, job.bytes, false);
    std::lock_guard lock(m);
    if (spare.size() < limit) {
      job.bytes.clear();
      spare.push_back(std::move(job.bytes));
    }
    if (!r) {
      if (error.empty()) error = r.error();
      space.notify_all();
      return;
    }
    Done& d = pieces[job.piece];
    d.crc = crc;
    d.offset = file_end;
    d.compressed = r->size();
    // Appended under the lock, so the file grows in one place at a time.
    if (auto w = util::write_all(file.get(), *r); !w && error.empty()) error = w.error();
    file_end += r->size();
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(m);
        ready.wait(lock, [&] { return closing || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        ++running;
        space.notify_all();
      }
      compress(std::move(job));
      std::lock_guard lock(m);
      --running;
      space.notify_all();
    }
  }
};

SegmentedDeflate::SegmentedDeflate(std::unique_ptr<State> state) : state_(std::move(state)) {}
SegmentedDeflate::SegmentedDeflate(SegmentedDeflate&&) noexcept = default;
SegmentedDeflate& SegmentedDeflate::operator=(SegmentedDeflate&&) noexcept = default;
SegmentedDeflate::~SegmentedDeflate() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->m);
    state_->closing = true;
    state_->jobs.clear();
    state_->ready.notify_all();
  }
  state_->pool.clear();
}

Result<SegmentedDeflate> SegmentedDeflate::create(unsigned threads) {
  auto st = std::make_unique<State>();
  QV_TRY_ASSIGN(st->file, platform::create_scratch_file());
  threads = std::max(1u, std::min(threads, 64u));
  st->limit = std::size_t{threads} * 2;
  State* raw = st.get();
  for (unsigned t = 0; t < threads; ++t) {
    try {
      st->pool.emplace_back([raw] { raw->work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads, or none: pieces are then compressed as they are submitted
    }
  }
  return SegmentedDeflate(std::move(st));
}

void SegmentedDeflate::begin(std::uint64_t place) {
  State& s = *state_;
  s.submit(std::move(s.buffer));
  s.buffer = s.take_spare();
  s.window.clear();
  s.place = place;
  s.seq = 0;
}

void SegmentedDeflate::write(std::string_view bytes) {
  State& s = *state_;
  while (!bytes.empty()) {
    std::size_t take = std::min(bytes.size(), State::kPiece - s.buffer.size());
    s.buffer.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (s.buffer.size() == State::kPiece) {
      s.submit(std::move(s.buffer));
      s.buffer = s.take_spare();
      s.buffer.reserve(State::kPiece);
    }
  }
}

Result<PreparedEntry> SegmentedDeflate::finish(std::string name) {
  State& s = *state_;
  s.submit(std::move(s.buffer));
  s.buffer.clear();
  {
    std::unique_lock lock(s.m);
    s.space.wait(lock, [&] { return (s.jobs.empty() && s.running == 0) || !s.error.empty(); });
    if (!s.error.empty()) return fail(s.error);
  }
  std::vector<const State::Done*> order;
  for (const auto& d : s.pieces) order.push_back(&d);
  std::sort(order.begin(), order.end(), [](const State::Done* a, const State::Done* b) {
    return a->place != b->place ? a->place < b->place : a->seq < b->seq;
  });
  // The entry is the pieces where they wait, in order: copied once, into the archive.
  auto entry = std::make_unique<PreparedEntry::State>();
  entry->name = std::move(name);
  for (const State::Done* d : order) {
    entry->size += d->size;
    entry->crc = static_cast<std::uint32_t>(
        crc32_combine(entry->crc, d->crc, static_cast<z_off_t>(d->size)));
    entry->compressed_size += d->compressed;
    if (d->compressed > 0) entry->spans.emplace_back(d->offset, d->compressed);
  }
  // The final block, empty: BFINAL set, fixed codes, end of block at once.
  QV_TRY(entry->spill(std::string_view("\x03\x00", 2)));
  if (!entry->spans.empty()) entry->file = std::move(s.file);
  return PreparedEntry(std::move(entry));
}

Status<> Writer::add_files(const std::vector<FileSource>& files, unsigned threads,
                           std::size_t split) {
  if (split > 0) {
    unsigned workers = std::max(1u, std::min(threads, 64u));
    return add_files_split(*this, files, workers, split);
  }
  const std::size_t n = files.size();
  threads = std::max(
      1u, std::min<unsigned>(threads, static_cast<unsigned>(std::min<std::size_t>(n, 64))));
  // At most `window` entries are compressed ahead of the writer: memory stays bounded by
  // window × the spill's memory bound.
  const std::size_t window = std::size_t{threads} * 2;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::optional<Result<PreparedEntry>>> done(n);
  std::size_t next = 0, written = 0;
  bool stop = false;
  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return stop || next >= n || next < written + window; });
        if (stop || next >= n) return;
        i = next++;
      }
      auto r = prepare_file(files[i].name, files[i].path);
      std::lock_guard lock(m);
      done[i].emplace(std::move(r));
      cv.notify_all();
    }
  };
  WorkerPool pool(threads, worker, m, cv, stop);
  if (pool.empty()) {
    for (const auto& f : files) {
      QV_TRY(add_file(f.name, f.path));
    }
    return ok();
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<Result<PreparedEntry>> r;
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done[i].has_value(); });
      r = std::move(done[i]);
      done[i].reset();
    }
    if (!r->ok()) return fail(std::move(*r).error());
    QV_TRY(add(std::move(r->value())));
    std::lock_guard lock(m);
    ++written;
    cv.notify_all();
  }
  return ok();
}

Status<> Writer::finish() {
  State& w = *state_;
  if (w.finished) return fail("the archive is already finished");
  w.finished = true;
  const std::uint64_t cd_offset = w.offset;
  const std::uint64_t cd_size = w.central.size();
  auto appended = w.append(w.central);
  std::string().swap(w.central);
  QV_TRY(std::move(appended));
  const bool zip64 = w.count >= 0xffff || cd_size >= kMax32 || cd_offset >= kMax32;
  std::string end;
  if (zip64) {
    const std::uint64_t zip64_end_offset = w.offset;
    put32(end, kZip64EndSig);
    put64(end, kZip64EndSize - 12);
    put16(end, kUnixMadeBy | 45);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, w.count);
    put64(end, w.count);
    put64(end, cd_size);
    put64(end, cd_offset);
    put32(end, kZip64LocatorSig);
    put32(end, 0);
    put64(end, zip64_end_offset);
    put32(end, 1);
  }
  const auto count16 = static_cast<std::uint16_t>(std::min<std::uint64_t>(w.count, 0xffff));
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  put16(end, count16);
  put16(end, count16);
  put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, kMax32)));
  put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_offset, kMax32)));
  put16(end, 0);
  QV_TRY(w.append(end));
  return w.out.commit();
}

}  // namespace qv::zip
