// The self-updater: asks the feed for a newer release and remembers it, then downloads,
// verifies and installs the remembered one and restarts the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/feed.h"
#include "update/minisign.h"
#include "update/pending_update.h"
#include "util/json.h"
#include "util/result.h"

namespace qv::update {

inline constexpr std::string_view kNoUpdatePending = "No update pending. Check for updates first.";

struct UpdaterSettings {
  std::string feed_url;  // the address of latest.json
  PublicKey key;
  std::string key_base64;  // the key as configured
  uint64_t max_package_bytes = uint64_t(512) << 20;
  // A package download ends by this deadline, and earlier when it moves less than
  // `min_bytes_per_second` over `stall`: a server that trickles never holds the install.
  std::chrono::seconds package_deadline{30 * 60};
  long min_bytes_per_second = 1024;
  std::chrono::seconds stall{30};
};

// The configured feed and key: `default_feed` (the feed's address; "/latest.json" is appended)
// and `default_key` (Base64 of a minisign public-key file), each replaced by the environment's
// QUILLVAULT_UPDATE_FEED and QUILLVAULT_UPDATE_PUBKEY when set. Fails for a feed that is not
// https (or http to a loopback address) and for a key that is not a minisign key.
[[nodiscard]] Result<UpdaterSettings> updater_settings(std::string_view default_feed,
                                                       std::string_view default_key);

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
};
json::Json to_json(const UpdateInfo& info);

struct UpdateProgress {
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
};
json::Json to_json(const UpdateProgress& progress);

// Asks the feed for a release newer than `running_version`. A newer one replaces whatever
// `pending` held and is returned; none (or a failure) leaves `pending` as it was.
[[nodiscard]] Result<std::optional<UpdateInfo>> check_for_update(const UpdaterSettings& settings,
                                                                 std::string_view running_version,
                                                                 PendingUpdate& pending);

// Where an installed package goes and how the program comes back.
struct Installer {
  std::filesystem::path target;  // the executable to replace
  std::function<Status<>()> restart;
  // The installed package of the system's package manager that owns `target`, if any (none
  // asked when empty).
  std::function<std::optional<std::string>(const std::filesystem::path&)> owning_package = nullptr;
};

// The running executable, a restart that executes it again with this process's arguments (it
// returns only when it fails), and dpkg as the judge of who owns the executable.
[[nodiscard]] Result<Installer> this_executable();

// The Debian package that dpkg's database lists as owning `path` (`dpkg-query --search`), none
// when no package does, when dpkg is absent, or when the path would read as a search pattern.
std::optional<std::string> dpkg_package_of(const std::filesystem::path& path);

// Whether this process may put a new executable in the place of `installer.target`: not when a
// package owns it (only the package manager may replace it), nor when this user could not
// write the executable or rename over it in its folder. The failure says which, and how to
// update instead.
[[nodiscard]] Status<> check_replaceable(const Installer& installer);

// Takes the pending release out (failing with kNoUpdatePending when there is none), makes sure
// the target may be replaced (check_replaceable) before anything is downloaded, downloads it
// with one `progress` call per received chunk, verifies its signature before anything is
// written, writes it beside the target and renames it over, then restarts. Any failure leaves
// the target untouched and nothing pending.
[[nodiscard]] Status<> install_update(const UpdaterSettings& settings, PendingUpdate& pending,
                                      const std::function<void(const UpdateProgress&)>& progress,
                                      const Installer& installer);

}  // namespace qv::update
