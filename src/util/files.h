// Whole-file reading and the text of an OS error: the small file-system pieces that several
// helpers share. Files come from untrusted drives: only regular files are read, and never more
// than the caller's cap.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qv::util {

// The system's text for an errno value, e.g. "No such file or directory".
std::string os_error_text(int error_number);

// Writes all of the bytes to the descriptor, retrying short writes and EINTR; the OS error text
// on failure.
Status<> write_all(int fd, std::string_view bytes);

// Caps for files read whole. A property list of a backup holds a few keys and a keybag (a few
// KB; an Info.plist that lists installed apps with their metadata tens of MB); a JSON record of
// the program's own is small text.
inline constexpr std::uint64_t kPlistMaxBytes = 64ull << 20;
inline constexpr std::uint64_t kJsonFileMaxBytes = 16ull << 20;
inline constexpr std::uint64_t kNoSizeCap = std::numeric_limits<std::uint64_t>::max();

// Every byte of the regular file at `path`, following symbolic links. The file is opened
// non-blocking, so a FIFO or device never hangs the caller; a folder fails with "Is a
// directory", anything else but a regular file with "Not a regular file", a file above
// `max_bytes` with "File is too large (over {} bytes)".
// Other failures carry the OS error text.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::uint64_t max_bytes = kNoSizeCap);

// Whether a symbolic link as the last part of a path is followed or refused ("Too many levels of
// symbolic links").
enum class Links { Follow, Refuse };

// Opens `path` read-only (O_NONBLOCK, O_CLOEXEC) and checks that it is a regular file; the
// descriptor, or the texts of read_file. `st` receives its metadata when given.
Result<int> open_regular_file(const std::filesystem::path& path, struct ::stat* st = nullptr,
                              Links links = Links::Follow);

// Opens `relative` below the folder `root_fd`, following no symbolic link in any part of it:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, or, where the
// kernel lacks openat2, a walk of O_NOFOLLOW opens. `relative` is parts joined by "/", none
// empty, "." or ".."; `flags` as for open (O_CLOEXEC is added). The descriptor, or -1 with
// errno set (ELOOP when a part is a link, EINVAL for a path that is not plain parts).
int open_beneath(int root_fd, std::string_view relative, int flags);

// Opens the folder `root` (O_PATH) as given: the root's own path is the one the user or the
// settings chose, links and all. The OS error text on failure.
Result<UniqueFd> open_folder(const std::filesystem::path& root);

// The same below the folder `root`, opened by open_folder. The OS error text on failure.
Result<UniqueFd> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                              int flags);

// Makes the folder `relative` (plain parts, as for open_beneath) below the folder `root_fd`, one
// level at a time: a missing part is made with mkdirat (`mode`, before the umask) in its parent,
// an existing one must be a folder, and no part is reached through a link. Neither the root nor
// anything above it is ever made, so a location whose drive went away stays absent. The made
// folder, open (O_PATH); or the OS error text: ELOOP's for a link, ENOTDIR's for a part that is
// not a folder, ENOENT's once the root folder is gone.
Result<UniqueFd> make_dirs_beneath(int root_fd, std::string_view relative, mode_t mode);

// Whether `path` (links followed) still names the folder open as `folder_fd`: false once that
// folder was removed or moved away, or another one (an empty mount point) stands at its path.
bool still_names(int folder_fd, const std::filesystem::path& path);

// Whether `path` lies below `root` (compared part by part, without resolving) and is reached
// from `root` through no link in any part, the last included. `kind` is S_IFDIR or S_IFREG to
// ask for that kind too, 0 for anything.
bool is_beneath_without_links(const std::filesystem::path& root, const std::filesystem::path& path,
                              mode_t kind = 0);

// Removes `relative` below `root`: a file or a link (the link itself, never what it names), or
// a folder with everything in it, opening each folder below `root` without following links, so
// nothing outside `root` is ever removed. Nothing there is success. The OS error text of the
// first failure otherwise.
Status<> remove_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);
// The same below the open folder `root_fd`.
Status<> remove_beneath(int root_fd, const std::filesystem::path& relative);

// Renames the entry `relative` below `root` (a file, a link itself or a folder) to `new_name` in
// the same folder, with one renameat2(RENAME_NOREPLACE) in that folder opened from `root`
// without following links: a kill sees the entry under one name or the other. `new_name` is one
// plain part. The OS error text on failure ("File exists" when `new_name` is taken).
Status<> rename_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                        std::string_view new_name);

// 16 random lowercase hex digits (from getrandom), for names that must not be guessed or reused.
std::string random_name_part();

}  // namespace qv::util
