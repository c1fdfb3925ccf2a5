// The private temporary root `${XDG_CACHE_HOME:-$HOME/.cache}/com.quillvault.app/tmp`: the one
// place for decrypted work folders, search indexes and other short-lived files, kept 0700 and
// checked before every use so that no other user can read or plant anything in it.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qv::platform {

// The root, created (0700, with its parents) when missing, then checked: it must be a folder,
// not a symbolic link, owned by the current user; a mode looser than 0700 is narrowed to 0700.
// Fails with a readable text when it cannot be created or is refused.
Result<std::filesystem::path> private_temp_root();

// Any folder kept like the root: created 0700 (with its parents) when missing, then opened
// without following a link and checked through the descriptor (a folder owned by the current
// user, narrowed to 0700). `what` names it in the failure text, e.g. "The private temporary
// folder".
Result<util::UniqueFd> open_private_folder(const std::filesystem::path& dir, std::string_view what);

// The folder `name` in the checked root (not created).
Result<std::filesystem::path> temp_root_folder(std::string_view name);

// Deletes the folder `name` of the root with everything in it; every failure (none there
// included) is ignored.
void remove_temp_root_folder(std::string_view name);

struct PrivateFile {
  std::filesystem::path path;
  util::UniqueFd fd;  // open for reading and writing
};

// A new empty file "{prefix}-{random}{suffix}" in the checked root, created 0600 with
// O_EXCL|O_NOFOLLOW. `prefix` and `suffix` must not contain "/".
Result<PrivateFile> create_private_file(std::string_view prefix, std::string_view suffix = "");

// The starts of the names that work files and folders of the checked root take, each followed by
// "{pid}-": the start-up sweep removes one whose process has gone. A scratch file has its name
// only for the instant between its creation and its unlink.
inline constexpr std::string_view kScratchFilePrefix = "quillvault-scratch-";
inline constexpr std::string_view kManifestFilePrefix = "quillvault-manifest-";
inline constexpr std::string_view kPdfFilePrefix = "quillvault-pdf-";
inline constexpr std::string_view kVerifiedExportFolderPrefix = "qvl-vexport-";

// A new empty file of the checked root that nothing else can open: created like
// create_private_file and unlinked at once, so its bytes go with its descriptor whatever becomes
// of the process. Open for reading and writing.
Result<util::UniqueFd> create_scratch_file();

// A new empty folder "{prefix}-{random}" in the checked root, created 0700.
Result<std::filesystem::path> create_private_dir(std::string_view prefix);

}  // namespace qv::platform
