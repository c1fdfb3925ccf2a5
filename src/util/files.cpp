// Whole-file reading with errno-based failure texts.
#include "util/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/encoding.h"
#include "util/unique_fd.h"

namespace qv::util {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  return strerror_r(error_number, buffer, sizeof buffer);
}

Result<int> open_regular_file(const std::filesystem::path& path, struct ::stat* st, Links links) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  util::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return fail(os_error_text(errno));
  struct ::stat own {};
  struct ::stat& meta = st ? *st : own;
  if (::fstat(fd.get(), &meta) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(meta.st_mode)) return fail(os_error_text(EISDIR));  // the text a read would give
  if (!S_ISREG(meta.st_mode)) return fail("Not a regular file");
  return fd.release();
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  struct ::stat st {};
  auto opened = open_regular_file(path, &st);
  if (!opened) return fail(opened.error());
  util::UniqueFd fd(*opened);
  auto too_large = [&] { return fail(fmt::format("File is too large (over {} bytes)", max_bytes)); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    // The file may grow while it is read; the cap holds for what is read, not what was seen.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

std::string random_name_part() {
  unsigned char bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Status<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace qv::util
