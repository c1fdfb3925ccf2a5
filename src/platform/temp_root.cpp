// The root is opened with O_NOFOLLOW and checked through that descriptor, and entries are
// created relative to it, so a link swapped in after the check cannot redirect them.
#include "platform/temp_root.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/folders.h"
#include "util/files.h"
#include "util/utf8.h"

namespace qv::platform {
namespace fs = std::filesystem;
using util::display_path;
using util::os_error_text;
using util::random_name_part;
namespace {

// A slash would make openat or mkdirat resolve the name through another folder instead of directly
// in the root. An empty part passes, which the default suffix relies on.
bool valid_name_part(std::string_view part) { return part.find('/') == std::string_view::npos; }

constexpr std::string_view kRootName = "The private temporary folder";

std::string refusal(std::string_view what, const fs::path& dir, std::string_view why) {
  return fmt::format("{} {} {}", what, display_path(dir), why);
}

// Parents are made with the process's ordinary permissions; just the last folder is asked for as
// 0700.
Status<> create_private(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(refusal(what, dir, "cannot be created: " + ec.message()));
  // EEXIST counts as success because another process may have made the folder after the caller's
  // lstat. Whatever is there now is still judged by the caller's open and descriptor checks.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(refusal(what, dir, "cannot be created: " + os_error_text(errno)));
  return ok();
}

Result<util::UniqueFd> open_checked_root(const fs::path& root) { return open_private_folder(root, kRootName); }


// Only computes the path and creates nothing, so callers pass it to open_checked_root before using
// it.
Result<fs::path> root_path() {
  auto cache = platform::app_cache_dir();
  if (!cache) return fail("Unable to find the cache folder: " + cache.error());
  return *cache / "tmp";
}

}  // namespace

// The folder is opened without following a link and checked through the descriptor.
Result<util::UniqueFd> open_private_folder(const fs::path& dir, std::string_view what) {
  // lstat reports a link as itself where stat would follow it. This first look creates a missing
  // folder and gives links and plain files their own failure text; the checks that hold if the
  // path changes afterwards are those on the descriptor below.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(refusal(what, dir, "cannot be examined: " + os_error_text(errno)));
    QV_TRY(create_private(dir, what));
  } else if (S_ISLNK(st.st_mode)) {
    return fail(refusal(what, dir, "is a symbolic link"));
  } else if (!S_ISDIR(st.st_mode)) {
    return fail(refusal(what, dir, "is not a folder"));
  }
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(refusal(what, dir, "cannot be opened: " + os_error_text(errno)));
  if (::fstat(fd.get(), &st) != 0) return fail(refusal(what, dir, "cannot be examined: " + os_error_text(errno)));
  if (st.st_uid != ::geteuid()) return fail(refusal(what, dir, "belongs to another user"));
  // 07777 includes the setuid, setgid and sticky bits, so 0755, 02700 and even the tighter 0500
  // are all set to exactly 0700. The owner is checked first, so a folder of another user is
  // refused with its mode untouched.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return fail(refusal(what, dir, "has loose permissions that cannot be fixed: " + os_error_text(errno)));
  return fd;
}

Result<fs::path> private_temp_root() {
  QV_TRY_ASSIGN(auto root, root_path());
  // Run for its effects and its verdict; the caller gets the path, not the descriptor.
  QV_TRY(open_checked_root(root));
  return root;
}

Result<PrivateFile> create_private_file(std::string_view prefix, std::string_view suffix) {
  if (!valid_name_part(prefix) || !valid_name_part(suffix))
    return fail(fmt::format("Invalid temporary file name {}{}", prefix, suffix));
  QV_TRY_ASSIGN(auto root, root_path());
  QV_TRY_ASSIGN(auto root_fd, open_checked_root(root));
  // Only a name already taken leads to another try, with a new random part; other errors return at
  // once, and 16 collisions in a row give up.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = fmt::format("{}-{}{}", prefix, random_name_part(), suffix);
    // O_EXCL fails with EEXIST on an existing name, even a dangling link, so a descriptor returned
    // here belongs to a file this call created.
    int fd = ::openat(root_fd.get(), name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return PrivateFile{root / name, util::UniqueFd(fd)};
    if (errno != EEXIST) return fail(fmt::format("Unable to create a temporary file: {}", os_error_text(errno)));
  }
  return fail("Unable to create a temporary file: File exists");
}

Result<util::UniqueFd> create_scratch_file() {
  // create_private_file adds the dash after the process id, so process 4321 gets
  // "quillvault-scratch-4321-" and then the random part, the form the start-up sweep expects.
  QV_TRY_ASSIGN(auto file,
                create_private_file(fmt::format("{}{}", kScratchFilePrefix, ::getpid())));
  ::unlink(file.path.c_str());
  return std::move(file.fd);
}

Result<fs::path> create_private_dir(std::string_view prefix) {
  if (!valid_name_part(prefix)) return fail(fmt::format("Invalid temporary folder name {}", prefix));
  QV_TRY_ASSIGN(auto root, root_path());
  QV_TRY_ASSIGN(auto root_fd, open_checked_root(root));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = fmt::format("{}-{}", prefix, random_name_part());
    // mkdirat never accepts an existing entry, so success means the folder is new.
    if (::mkdirat(root_fd.get(), name.c_str(), 0700) == 0) return root / name;
    if (errno != EEXIST) return fail(fmt::format("Unable to create a temporary folder: {}", os_error_text(errno)));
  }
  return fail("Unable to create a temporary folder: File exists");
}

Result<fs::path> temp_root_folder(std::string_view name) {
  QV_TRY_ASSIGN(auto root, private_temp_root());
  return root / name;
}

void remove_temp_root_folder(std::string_view name) {
  auto dir = temp_root_folder(name);
  // If the root is refused, nothing is deleted.
  if (!dir) return;
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

}  // namespace qv::platform
