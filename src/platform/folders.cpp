// XDG base and user directories. Relative values of the XDG variables are ignored, as the XDG
// base-directory rules require.
#include "platform/folders.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace qv::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kAppId = "com.quillvault.app";

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails here too, as its first character is the terminator.
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> xdg_base(const char* variable, const char* default_below_home) {
  // The home folder is looked up only when the variable gives no absolute path, so a missing home
  // does no harm while the variable is set.
  if (auto set = absolute_env(variable)) return *set;
  QV_TRY_ASSIGN(auto home, home_dir());
  return home / default_below_home;
}

Result<fs::path> passwd_home() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest; 16384 bytes are used then.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are checked.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return fail("HOME is not set and the current user has no home folder in the passwd database");
  }
  // pw_dir points into buffer, so the path must copy it before the buffer goes away.
  return fs::path(found->pw_dir);
}

// One value of user-dirs.dirs: `"$HOME/Documents"` or `"/abs/path"`, with backslash escapes.
std::optional<fs::path> user_dir_value(std::string_view quoted, const fs::path& home) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 2 < quoted.size()) ++i;
    value.push_back(quoted[i]);
  }
  if (value == "$HOME" || value == "$HOME/") return home;
  // Cuts the six characters of "$HOME/", so "$HOME/Documents" becomes Documents below home.
  if (value.rfind("$HOME/", 0) == 0) return home / value.substr(6);
  if (!value.empty() && value[0] == '/') return fs::path(value);
  return std::nullopt;
}

std::optional<fs::path> xdg_documents(const fs::path& config_home, const fs::path& home) {
  // A file that cannot be opened yields no lines, so the result is empty and documents_dir falls
  // back to home.
  std::ifstream file(config_home / "user-dirs.dirs");
  std::optional<fs::path> found;
  for (std::string line; std::getline(file, line);) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string_view value(line);
    value.remove_prefix(start + key.size());
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    // The last assignment wins, even when its value is malformed: that resets found to none.
    found = user_dir_value(value, home);
  }
  return found;
}

}  // namespace

Result<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  return passwd_home();
}

Result<fs::path> app_config_dir() {
  QV_TRY_ASSIGN(auto base, xdg_base("XDG_CONFIG_HOME", ".config"));
  return base / kAppId;
}

Result<fs::path> app_data_dir() {
  QV_TRY_ASSIGN(auto base, xdg_base("XDG_DATA_HOME", ".local/share"));
  return base / kAppId;
}

Result<fs::path> app_cache_dir() {
  QV_TRY_ASSIGN(auto base, xdg_base("XDG_CACHE_HOME", ".cache"));
  return base / kAppId;
}

std::optional<fs::path> app_runtime_dir() {
  // Unlike the other base folders this one has no default below home, so callers must handle its
  // absence.
  auto base = absolute_env("XDG_RUNTIME_DIR");
  if (!base) return std::nullopt;
  return *base / kAppId;
}

Result<fs::path> documents_dir() {
  QV_TRY_ASSIGN(auto home, home_dir());
  QV_TRY_ASSIGN(auto config_home, xdg_base("XDG_CONFIG_HOME", ".config"));
  if (auto documents = xdg_documents(config_home, home)) return *documents;
  return home;
}

}  // namespace qv::platform
