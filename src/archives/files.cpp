// Copy-and-hash, hashing and durable writes of snapshot files, with OpenSSL's SHA-256 and
// descriptors opened without following links.
#include "archives/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/encoding.h"
#include "util/files.h"
#include "util/utf8.h"

namespace qv::archives {
namespace fs = std::filesystem;
namespace {

std::string shown(const fs::path& p) { return util::from_utf8_lossy(p.native()); }

std::string failure(const char* what, const fs::path& p, int error) {
  return fmt::format("Couldn't {} {}: {}", what, shown(p), util::os_error_text(error));
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest new_digest() {
  Digest d(EVP_MD_CTX_new());
  if (d) EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr);
  return d;
}

std::string finish(EVP_MD_CTX* d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(d, out, &length);
  return util::hex_encode(std::string_view(reinterpret_cast<char*>(out), length));
}

// Opens a regular file for reading without following a link; O_NONBLOCK keeps a FIFO from
// hanging the open, and is cleared once the file is known to be regular.
int open_regular(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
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

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do n = ::read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

Result<Copied> copy_and_hash(const fs::path& source, const fs::path& destination) {
  util::UniqueFd in(open_regular(source));
  if (!in) return fail(failure("open", source, errno));
  util::UniqueFd out(::open(destination.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(failure("create", destination, errno));
  Digest digest = new_digest();
  if (!digest) return fail(failure("read", source, ENOMEM));
  std::vector<char> buffer(kCopyBuffer);
  Copied copied;
  for (;;) {
    ssize_t n = read_some(in.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(failure("read", source, errno));
    if (n == 0) break;
    auto written = util::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!written) return fail(fmt::format("Couldn't write {}: {}", shown(destination), written.error()));
    EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(n));
    copied.bytes += static_cast<uint64_t>(n);
  }
  if (::fsync(out.get()) != 0) return fail(failure("write", destination, errno));
  if (::close(out.release()) != 0) return fail(failure("write", destination, errno));
  copied.sha256 = finish(digest.get());
  return copied;
}

Result<std::string> sha256_fd(int fd, const fs::path& path) {
  Digest digest = new_digest();
  if (!digest) return fail(failure("read", path, ENOMEM));
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    ssize_t n = read_some(fd, buffer.data(), buffer.size());
    if (n < 0) return fail(failure("read", path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  return finish(digest.get());
}

Result<std::string> sha256_file(const fs::path& path) {
  util::UniqueFd fd(open_regular(path));
  if (!fd) return fail(failure("open", path, errno));
  return sha256_fd(fd.get(), path);
}

Status<> write_new_file(const fs::path& path, std::string_view bytes) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(util::os_error_text(errno));
  auto written = util::write_all(fd.get(), bytes);
  if (!written) return written;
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

int open_regular_beneath(int dir_fd, std::string_view relative) {
  if (!is_inside_key(relative)) {
    errno = EINVAL;
    return -1;
  }
  util::UniqueFd current;
  int at = dir_fd;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    std::string part(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                             : slash - start));
    if (slash == std::string_view::npos) {
      int fd = ::openat(at, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return -1;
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
    int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current.reset(next);
    at = next;
    start = slash + 1;
  }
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

namespace qv::archives {

Result<std::string> read_regular_file(const fs::path& path, std::size_t cap) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(util::os_error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(util::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(util::os_error_text(EINVAL));
  if (static_cast<uint64_t>(st.st_size) > cap) return fail("File too large");
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = read_some(fd.get(), buffer, sizeof buffer);
    if (n < 0) return fail(util::os_error_text(errno));
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > cap) return fail("File too large");
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace qv::archives
