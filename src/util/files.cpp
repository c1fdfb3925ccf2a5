// Whole-file reading with errno-based failure texts.
#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/encoding.h"
#include "util/unique_fd.h"

namespace qv::util {

// Reads and writes whole files through descriptors, and opens, creates, removes and renames
// entries below a root folder without following links under it. Relative paths must first split
// into plain parts; they are then opened by openat2 or, failing that, one part at a time. Removal
// and renaming open the parent folder this way and act on a single name inside it, so a path
// changed meanwhile does not redirect them. The helpers that return a bare descriptor report
// failure through errno, which has to be read before another call can overwrite it.
std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  return strerror_r(error_number, buffer, sizeof buffer);
}

// The type is checked on the open descriptor, not on the path, so the file checked is the very one
// the caller goes on to read. The caller owns the returned descriptor and must close it.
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
  QV_TRY_ASSIGN(auto opened, open_regular_file(path, &st));
  util::UniqueFd fd(opened);
  auto too_large = [&] { return fail(fmt::format("File is too large (over {} bytes)", max_bytes)); };
  // This early check also bounds the reservation below by the cap. The reported size is not
  // trusted as the end of the data: the loop reads until read returns 0.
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
  // getrandom may deliver fewer bytes than asked for, so each pass continues behind the bytes
  // already filled.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Each pass drops what write accepted: if 6 of 10 bytes go out, the next call gets the remaining
// 4. Empty input succeeds without a call, and after a failure the bytes already written stay in
// the file.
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

namespace {

// The parts of a plain relative path; none when one is empty, "." or "..", or the path is
// absolute or holds a NUL.
std::optional<std::vector<std::string>> plain_parts(std::string_view relative) {
  // A NUL has to be refused because the path is later passed as a C string, which would end there
  // and name a different entry from the one checked.
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    std::string_view part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                  : slash - start);
    // Doubled, leading and trailing slashes all show up as an empty part: "a/" yields "a" and then
    // "", so it is refused.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The walk for kernels without openat2: every folder part opened O_NOFOLLOW | O_DIRECTORY, the
// last part O_NOFOLLOW (a link there is ELOOP, also for O_PATH, which would open the link).
int open_walking(int root_fd, const std::vector<std::string>& parts, int flags) {
  // Owns only the folders opened during the walk; root_fd is merely borrowed through `at` and
  // stays open for the caller.
  UniqueFd current;
  int at = root_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    // The previous folder may be let go only now, after the next one has been opened relative to
    // it.
    current.reset(next);
    at = next;
  }
  UniqueFd last(::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!last) return -1;
  struct ::stat st {};
  if ((flags & O_PATH) && (::fstat(last.get(), &st) != 0 || S_ISLNK(st.st_mode))) {
    errno = ELOOP;
    return -1;
  }
  return last.release();
}

// Removes the entry `name` of the folder `dir_fd`, a folder's content first.
Status<> remove_entry_at(int dir_fd, const std::string& name) {
  struct ::stat st {};
  // Looks at the entry itself, so a link to a folder takes the unlink branch below and its target
  // is left alone.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? ok() : fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return ok();
  }
  // If the name was swapped for a link since the check above, O_NOFOLLOW makes this open fail
  // instead of descending into the link's target.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first because close may change errno. fdopendir takes over the descriptor only on
    // success, so here it still has to be closed by hand.
    int error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  // Names are collected before anything is removed, because readdir gives no firm promise about
  // entries that change while the folder is being read.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  Status<> result = ok();
  for (const auto& n : names) {
    // A failure does not stop the loop: the other entries are still removed, and the first error
    // is the one kept.
    if (auto removed = remove_entry_at(::dirfd(dir), n); !removed && result) result = removed;
  }
  ::closedir(dir);
  // The folder still has content at this point, so the original error is returned rather than the
  // "not empty" one that removing it would give.
  if (!result) return result;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(os_error_text(errno));
  return ok();
}

}  // namespace

int open_beneath(int root_fd, std::string_view relative, int flags) {
  auto parts = plain_parts(relative);
  // Checking here, ahead of both ways of opening, makes them accept the same set of paths.
  if (!parts) {
    errno = EINVAL;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a non-zero mode unless a file may be created. O_TMPFILE includes the
  // O_DIRECTORY bit, so the whole mask is compared; a simple non-zero test would also match a
  // plain folder open.
  how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? 0600 : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  std::string path(relative);
  long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
  // Other errors, such as ELOOP for a link, are final answers and must not lead to a second
  // attempt by the walk.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  // No openat2 here (or a seccomp filter refuses it): the same rule, one part at a time.
  return open_walking(root_fd, *parts, flags);
}

Result<UniqueFd> open_folder(const std::filesystem::path& root) {
  // O_PATH is enough for a starting point of further opens and needs no read permission on the
  // folder.
  UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(os_error_text(errno));
  return dir;
}

Result<UniqueFd> open_beneath(const std::filesystem::path& root,
                              const std::filesystem::path& relative, int flags) {
  QV_TRY_ASSIGN(UniqueFd dir, open_folder(root));
  UniqueFd fd(open_beneath(dir.get(), relative.native(), flags));
  if (!fd) return fail(os_error_text(errno));
  return fd;
}

Result<UniqueFd> make_dirs_beneath(int root_fd, std::string_view relative, mode_t mode) {
  auto parts = plain_parts(relative);
  if (!parts) return fail(os_error_text(EINVAL));
  UniqueFd current;
  for (const std::string& part : *parts) {
    int at = current ? current.get() : root_fd;
    // EEXIST does not tell what stands there; the open that follows decides, and fails for a file
    // or a link. If a later part fails, the folders made so far remain.
    if (::mkdirat(at, part.c_str(), mode) != 0 && errno != EEXIST)
      return fail(os_error_text(errno));
    UniqueFd next(open_beneath(at, part, O_PATH | O_DIRECTORY));
    if (!next) return fail(os_error_text(errno));
    current = std::move(next);
  }
  return current;
}

bool still_names(int folder_fd, const std::filesystem::path& path) {
  struct ::stat opened {};
  struct ::stat named {};
  // Inode numbers are unique only within one device, so both are compared. While the descriptor is
  // open its inode cannot be reused, so a match is not a newer folder that happened to get the
  // same number.
  return ::fstat(folder_fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         S_ISDIR(named.st_mode) && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool is_beneath_without_links(const std::filesystem::path& root, const std::filesystem::path& path,
                              mode_t kind) {
  // "a/b/" and "a/b" are the same folder here.
  auto plain = [](const std::filesystem::path& p) {
    // Normalising keeps a trailing slash as an empty file name, which parent_path then strips:
    // "a/b/" becomes "a/b".
    std::filesystem::path normal = p.lexically_normal();
    return normal.has_filename() || !normal.has_parent_path() ? normal : normal.parent_path();
  };
  std::filesystem::path relative = plain(path).lexically_relative(plain(root));
  // The root itself gives "." and does not count as beneath. A path outside it, such as /a/c for
  // the root /a/b, gives "../c", which open_beneath refuses.
  if (relative.empty() || relative == ".") return false;
  auto fd = open_beneath(root, relative, O_PATH);
  if (!fd) return false;
  struct ::stat st {};
  if (::fstat(fd->get(), &st) != 0) return false;
  return kind == 0 || (st.st_mode & S_IFMT) == kind;
}

Status<> remove_beneath(const std::filesystem::path& root, const std::filesystem::path& relative) {
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return errno == ENOENT ? ok() : fail(os_error_text(errno));
  return remove_beneath(root_fd.get(), relative);
}

Status<> remove_beneath(int root_fd, const std::filesystem::path& relative) {
  // Inner dots are resolved by text alone, so "a/x/../b" becomes "a/b". A ".." that survives leads
  // out of the root and is refused below, as are "." and a trailing slash.
  std::filesystem::path normal = relative.lexically_normal();
  if (!plain_parts(normal.native())) return fail(os_error_text(EINVAL));
  UniqueFd parent_fd;
  int at = root_fd;
  if (normal.has_parent_path()) {
    parent_fd.reset(open_beneath(root_fd, normal.parent_path().native(), O_RDONLY | O_DIRECTORY));
    // Without the parent folder the entry cannot exist either, so there is nothing left to remove.
    if (!parent_fd) return errno == ENOENT ? ok() : fail(os_error_text(errno));
    at = parent_fd.get();
  }
  return remove_entry_at(at, normal.filename().native());
}

Status<> rename_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                        std::string_view new_name) {
  std::filesystem::path normal = relative.lexically_normal();
  auto target = plain_parts(new_name);
  // The new name is not normalised and must be a single part: "x/y" splits into two and is
  // refused, which keeps the entry in its folder.
  if (!plain_parts(normal.native()) || !target || target->size() != 1)
    return fail(os_error_text(EINVAL));
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Unlike removal, a missing root is an error here, since there is nothing to rename.
  if (!root_fd) return fail(os_error_text(errno));
  UniqueFd parent_fd;
  int at = root_fd.get();
  if (normal.has_parent_path()) {
    parent_fd.reset(
        open_beneath(root_fd.get(), normal.parent_path().native(), O_RDONLY | O_DIRECTORY));
    if (!parent_fd) return fail(os_error_text(errno));
    at = parent_fd.get();
  }
  const std::string& to = target->front();
  // Both names are resolved in the same open folder, and the kernel tests for an existing target
  // as part of the rename, leaving no gap in which another process could create one.
  if (::renameat2(at, normal.filename().c_str(), at, to.c_str(), RENAME_NOREPLACE) != 0)
    return fail(os_error_text(errno));
  return ok();
}

}  // namespace qv::util
