// Copy-and-hash, hashing and durable writes of snapshot files, with OpenSSL's SHA-256 and
// descriptors opened without following links.
#include "archives/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/encoding.h"
#include "util/files.h"
#include "util/utf8.h"

namespace qv::archives {
namespace fs = std::filesystem;
namespace {

std::string shown(const fs::path& p) { return util::from_utf8_lossy(p.native()); }

std::string failure(const char* what, const fs::path& p, const std::string& error) {
  return fmt::format("Couldn't {} {}: {}", what, shown(p), error);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// A descriptor opened non-blocking that must be a regular file: blocking again and read ahead
// sequentially, or closed with errno EINVAL.
int keep_if_regular(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, 0);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// A regular file opened for reading without following a link; `st` receives its metadata.
Result<util::UniqueFd> open_regular(const fs::path& p, struct stat* st = nullptr) {
  QV_TRY_ASSIGN(int fd, util::open_regular_file(p, st, util::Links::Refuse));
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return util::UniqueFd(fd);
}

// One buffer per thread, left uninitialised: a fresh zero-filled 1 MiB for every file costs
// more than hashing a small one.
char* copy_buffer() {
  thread_local std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  return buffer.get();
}

// The one read loop of copying and hashing: reads `in` to its end, or up to `limit` bytes, in
// 1 MiB pieces, hashes them and, when `out` is open, writes them there too.
struct Streamed {
  uint64_t bytes = 0;
  std::string sha256;
};
Result<Streamed> hash_stream(int in, const fs::path& in_path, int out, const fs::path& out_path,
                             uint64_t limit = util::kNoSizeCap) {
  // Fetched once: looking the implementation up again for every file costs more than a small
  // file's hashing.
  static const EVP_MD* const sha256 = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  Digest digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), sha256, nullptr) != 1)
    return fail(failure("read", in_path, util::os_error_text(ENOMEM)));
  char* buffer = copy_buffer();
  Streamed streamed;
  while (streamed.bytes < limit) {
    std::size_t want =
        static_cast<std::size_t>(std::min<uint64_t>(kCopyBuffer, limit - streamed.bytes));
    ssize_t n = ::read(in, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(failure("read", in_path, util::os_error_text(errno)));
    if (n == 0) break;
    std::string_view piece(buffer, static_cast<std::size_t>(n));
    if (out >= 0) {
      auto written = util::write_all(out, piece);
      if (!written) return fail(failure("write", out_path, written.error()));
    }
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    streamed.bytes += piece.size();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), md, &length);
  streamed.sha256 = util::hex_encode(std::string_view(reinterpret_cast<char*>(md), length));
  return streamed;
}

// Copies from `in`, whose status is `st`, to the new file `destination`.
Result<Copied> copy_open(int in, const struct stat& st, const fs::path& source,
                         const fs::path& destination) {
  util::UniqueFd out(::open(destination.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(failure("create", destination, util::os_error_text(errno)));
  // A file that grows while it is copied (a backup still being written) is copied as it was
  // when opened: the snapshot freezes that size, and the free-space estimate counted it.
  QV_TRY_ASSIGN(Streamed streamed,
                hash_stream(in, source, out.get(), destination, static_cast<uint64_t>(st.st_size)));
  // A large copy is written out now in the background; small ones are left to flush_volume,
  // which writes them together (one request per small file would cost more than the copy).
  // flush_volume waits for both before anything is published.
  if (streamed.bytes >= kCopyBuffer)
    (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(out.release()) != 0) return fail(failure("write", destination, util::os_error_text(errno)));
  return Copied{streamed.bytes, std::move(streamed.sha256)};
}

}  // namespace

Result<Copied> copy_and_hash(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  auto in = open_regular(source, &st);
  if (!in) return fail(failure("open", source, in.error()));
  return copy_open(in->get(), st, source, destination);
}

Result<Copied> copy_and_hash_fd(int source_fd, const fs::path& source,
                                const fs::path& destination) {
  struct stat st {};
  if (::fstat(source_fd, &st) != 0)
    return fail(failure("read", source, util::os_error_text(errno)));
  return copy_open(source_fd, st, source, destination);
}

Result<std::string> sha256_fd(int fd, const fs::path& path) {
  QV_TRY_ASSIGN(Streamed streamed, hash_stream(fd, path, -1, {}));
  return std::move(streamed.sha256);
}

Result<std::string> sha256_file(const fs::path& path) {
  auto fd = open_regular(path);
  if (!fd) return fail(failure("open", path, fd.error()));
  return sha256_fd(fd->get(), path);
}

Status<> write_new_file(const fs::path& path, std::string_view bytes) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(util::os_error_text(errno));
  QV_TRY(util::write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return fail(util::os_error_text(errno));
  if (::close(fd.release()) != 0) return fail(util::os_error_text(errno));
  return ok();
}

Status<> sync_folder(const fs::path& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(util::os_error_text(errno));
  if (::fsync(fd.get()) != 0) return fail(util::os_error_text(errno));
  return ok();
}

Status<> flush_volume(const fs::path& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(util::os_error_text(errno));
  if (::syncfs(fd.get()) != 0) return fail(util::os_error_text(errno));
  return ok();
}

int open_regular_beneath(int dir_fd, std::string_view relative) {
  if (!is_inside_key(relative)) {
    errno = EINVAL;
    return -1;
  }
  int fd = util::open_beneath(dir_fd, relative, O_RDONLY | O_NONBLOCK);
  return fd < 0 ? -1 : keep_if_regular(fd);
}

bool is_inside_key(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = key.find('/', start);
    std::string_view part = key.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                             : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace qv::archives

