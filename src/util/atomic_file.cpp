// Atomic replace with openat/renameat on a descriptor of the target's folder, so the temporary
// file and the rename stay in the folder that was opened even if its path changes meanwhile.
#include "util/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "util/file_name.h"
#include "util/files.h"
#include "util/unique_fd.h"

namespace qv::util {
namespace fs = std::filesystem;
namespace {

Status<> fail_errno() { return fail(os_error_text(errno)); }

// ".{name}.tmp-{16 hex}", the name cut so that it fits beside a target whose own name does.
std::string temp_name_for(const std::string& name) {
  return fit_file_name("." + name, ".tmp-" + random_name_part());
}

// A folder already there is never replaced; renaming over it would only fail at the very end.
Status<> check_not_a_folder(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return fail(os_error_text(EISDIR));
  return ok();
}

// The folder of `target`, opened, with the target's name in it; fails as replacing it would:
// a name that is no file's, a folder that does not open, a folder at the name.
Result<UniqueFd> open_target_folder(const fs::path& target, std::string& name) {
  name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(os_error_text(EISDIR));
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(os_error_text(errno));
  QV_TRY(check_not_a_folder(dir.get(), name));
  return dir;
}

}  // namespace

Status<> check_replaceable(const fs::path& target) {
  std::string name;
  QV_TRY_ASSIGN(UniqueFd dir, open_target_folder(target, name));
  if (::faccessat(dir.get(), ".", W_OK, AT_EACCESS) != 0) return fail_errno();
  return ok();
}

AtomicFileWriter::AtomicFileWriter(int dir_fd, int fd, std::string target_name,
                                   std::string temp_name)
    : dir_fd_(dir_fd), fd_(fd), target_name_(std::move(target_name)),
      temp_name_(std::move(temp_name)) {}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)), fd_(std::exchange(other.fd_, -1)),
      target_name_(std::move(other.target_name_)), temp_name_(std::move(other.temp_name_)),
      appended_(other.appended_), written_back_(other.written_back_) {}

AtomicFileWriter::~AtomicFileWriter() { discard(); }

void AtomicFileWriter::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    if (!temp_name_.empty()) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  fd_ = dir_fd_ = -1;
}

Result<AtomicFileWriter> AtomicFileWriter::open(const fs::path& target, mode_t mode, Staging staging) {
  std::string name;
  QV_TRY_ASSIGN(UniqueFd folder, open_target_folder(target, name));
  int dir_fd = folder.release();  // closed by hand below, and by the writer once it holds it
  if (staging == Staging::Unnamed) {
    int fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0 && ::fchmod(fd, mode) == 0) return AtomicFileWriter(dir_fd, fd, name, "");
    if (fd >= 0) ::close(fd);
    // Not on this file system (EOPNOTSUPP, EISDIR, ...): a named temporary file it is.
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = temp_name_for(name);
    int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) break;
    // The umask must not narrow or widen what the caller asked for.
    if (::fchmod(fd, mode) != 0) {
      int saved = errno;
      ::close(fd);
      ::unlinkat(dir_fd, temp.c_str(), 0);
      ::close(dir_fd);
      return fail(os_error_text(saved));
    }
    return AtomicFileWriter(dir_fd, fd, name, temp);
  }
  int saved = errno;
  ::close(dir_fd);
  return fail(os_error_text(saved));
}

Status<> AtomicFileWriter::append(std::string_view bytes) {
  if (fd_ < 0) return fail("Bad file descriptor");
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto failure = fail_errno();
      discard();
      return failure;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    appended_ += static_cast<std::uint64_t>(n);
  }
  // A large file (a bundle) is written out while it grows, so the fsync of commit waits only
  // for its last piece. Only a hint: a failure shows again at the fsync.
  constexpr std::uint64_t kWritebackEvery = 8ull << 20;
  if (appended_ - written_back_ >= kWritebackEvery) {
    (void)::sync_file_range(fd_, static_cast<off_t>(written_back_),
                            static_cast<off_t>(appended_ - written_back_), SYNC_FILE_RANGE_WRITE);
    written_back_ = appended_;
  }
  return ok();
}

Status<> AtomicFileWriter::commit() {
  if (fd_ < 0) return fail("Bad file descriptor");
  if (::fsync(fd_) != 0) {
    auto failure = fail_errno();
    discard();
    return failure;
  }
  if (temp_name_.empty()) return publish_unnamed();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 || ::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str()) != 0) {
    auto failure = fail_errno();
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    discard();
    return failure;
  }
  // The rename is durable only once the folder itself is on disk.
  Status<> synced = ::fsync(dir_fd_) == 0 ? ok() : fail_errno();
  discard();
  return synced;
}

// Links the unnamed file in: straight under the target's name when nothing has it (nothing is
// ever visible half-written), else under a hidden name renamed over the target at once (only a
// kill between the two leaves that name behind).
Status<> AtomicFileWriter::publish_unnamed() {
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the descriptor's /proc name does the same without.
  auto link_as = [&](const std::string& name) {
    if (::linkat(fd_, "", dir_fd_, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    return ::linkat(AT_FDCWD, self.c_str(), dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  };
  Status<> result = ok();
  if (!link_as(target_name_)) {
    if (errno != EEXIST) {
      result = fail_errno();
    } else {
      std::string temp;
      bool linked = false;
      for (int attempt = 0; attempt < 16 && !linked; ++attempt) {
        temp = temp_name_for(target_name_);
        linked = link_as(temp);
        if (!linked && errno != EEXIST) break;
      }
      if (!linked) {
        result = fail_errno();
      } else if (::renameat(dir_fd_, temp.c_str(), dir_fd_, target_name_.c_str()) != 0) {
        result = fail_errno();
        ::unlinkat(dir_fd_, temp.c_str(), 0);
      }
    }
  }
  if (::close(std::exchange(fd_, -1)) != 0 && result) result = fail_errno();
  if (result && ::fsync(dir_fd_) != 0) result = fail_errno();
  discard();
  return result;
}

Status<> write_file_atomic(const fs::path& target, std::string_view bytes, mode_t mode,
                           Staging staging) {
  QV_TRY_ASSIGN(auto writer, AtomicFileWriter::open(target, mode, staging));
  QV_TRY(writer.append(bytes));
  return writer.commit();
}

Status<> copy_file_atomic(const fs::path& source, const fs::path& target, mode_t mode,
                          Staging staging) {
  QV_TRY_ASSIGN(int fd, open_regular_file(source));
  UniqueFd in(fd);
  QV_TRY_ASSIGN(auto writer, AtomicFileWriter::open(target, mode, staging));
  std::string piece(std::size_t{1} << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    if (n == 0) break;
    QV_TRY(writer.append(std::string_view(piece.data(), static_cast<std::size_t>(n))));
  }
  return writer.commit();
}

std::recursive_mutex& lock_for(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> registry;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  std::string key = (ec ? path : absolute).lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

Status<> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return fail_errno();
  return ok();
}

bool is_atomic_temp_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kDigits = 16;
  if (name.size() < 1 + 1 + kMark.size() + kDigits || name.front() != '.') return false;
  std::string_view digits = name.substr(name.size() - kDigits);
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.substr(name.size() - kDigits - kMark.size(), kMark.size()) == kMark;
}

void sweep_atomic_temp_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!is_atomic_temp_name(it->path().filename().string())) continue;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    fs::remove(it->path(), entry_ec);
  }
}

}  // namespace qv::util
