// The per-user folders the program lives in, found the XDG way: Linux's stand-in for the
// macOS home, Application Support, Caches and Documents locations.
#pragma once

#include <filesystem>
#include <optional>

#include "util/result.h"

namespace qv::platform {

// $HOME when set and absolute, else the passwd entry of the current user.
Result<std::filesystem::path> home_dir();

// `$XDG_CONFIG_HOME/com.quillvault.app` (default `~/.config/com.quillvault.app`). Not created.
Result<std::filesystem::path> app_config_dir();

// `$XDG_DATA_HOME/com.quillvault.app` (default `~/.local/share/com.quillvault.app`). Not created.
Result<std::filesystem::path> app_data_dir();

// `$XDG_CACHE_HOME/com.quillvault.app` (default `~/.cache/com.quillvault.app`). Not created.
Result<std::filesystem::path> app_cache_dir();

// `$XDG_RUNTIME_DIR/com.quillvault.app`; no value when XDG_RUNTIME_DIR is unset or relative.
// Not created.
std::optional<std::filesystem::path> app_runtime_dir();

// The user's Documents folder: XDG_DOCUMENTS_DIR of `user-dirs.dirs` in the XDG config folder
// ("$HOME/..." expanded), else the home folder itself.
Result<std::filesystem::path> documents_dir();

}  // namespace qv::platform
