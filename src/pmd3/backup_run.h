// The backup run: the engine's "backup2 backup" as a child with live progress and notes, the
// cancel signal, the 3-second look for a finished backup, room made on the volume before a first
// backup and whenever it runs low, classified failures, and the snapshot that ends a good run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <time.h>

#include "backup/archive.h"
#include "pmd3/backup_control.h"
#include "pmd3/backup_output.h"
#include "pmd3/engine.h"
#include "util/json.h"
#include "util/result.h"

namespace qv::backup {
class BackupKeys;
struct UnlockedKeys;
}  // namespace qv::backup

namespace qv::pmd3 {

using backup::archive::ArchiveInfo;
using SnapshotKeys = std::shared_ptr<const backup::UnlockedKeys>;

struct BackupResult {
  std::string backup_path;
  std::string udid;
  std::optional<ArchiveInfo> archive;
  std::optional<std::string> archive_error;
};
json::Json to_json(const BackupResult& result);

// What a run uses of the application.
struct RunServices {
  BackupControl& control;
  backup::BackupKeys& keys;
  EmitEvent emit;
  // Runs the snapshot builder for (live folder, snapshots folder, udid, keys) off this thread
  // and waits: the outer failure is the job's crash, the inner one the builder's message.
  std::function<Result<Result<ArchiveInfo>>(std::filesystem::path, std::filesystem::path,
                                            std::string, SnapshotKeys)>
      snapshot;
  // Starts a job that the run never waits for (the space watchdog).
  std::function<void(std::function<void()>)> start_task;
  // The look for a finished backup and the watchdog's round; tests shorten them.
  std::chrono::milliseconds finish_check{3000};
  std::chrono::milliseconds watchdog_round{10000};
  Timing timing = Timing::real();
};

// Backs up `udid` into its archive location and snapshots it. Fails with a BackupError.
Result<BackupResult, BackupError> run_backup(const RunServices& services, const std::string& udid);

// Manifest.plist, Manifest.db and Status.plist all exist (links followed) and are not empty.
bool has_incremental_metadata(const std::filesystem::path& folder);

// A backup the engine finished after `start`: fresh, non-empty Manifest.db and Status.plist,
// the latter a dictionary whose "SnapshotState" is "finished" in any ASCII case.
bool backup_finished(const std::filesystem::path& folder, const timespec& start);

// "/Volumes/<name>" for a path below it, else "/"; from the path alone.
std::string dest_mount_point(const std::filesystem::path& path);

// Thins the local snapshots of `mount_point` by `bytes`, waiting for the tool. False when the
// system has no snapshot tool (then nothing can be thinned).
bool thin_local_snapshots(const std::string& mount_point, std::uint64_t bytes);

// One disk-usage value of the device under LOCKDOWN_GATE ("lockdown get ... --domain
// com.apple.disk_usage --key {key}", 8 s, killed at the limit or when `cancel_fd` becomes
// readable); nothing on any failure.
std::optional<std::uint64_t> disk_usage_key(const std::string& udid, const std::string& key,
                                            const Timing& timing = Timing::real(),
                                            int cancel_fd = -1);

struct BackupSpaceEstimate {
  std::uint64_t device_used_bytes = 0;
  std::uint64_t free_bytes = 0;
  bool first_backup = false;
};
json::Json to_json(const BackupSpaceEstimate& estimate);

// The device's used space, its location's free space and whether it has no backup there yet;
// nothing when any of them cannot be had (a udid that breaks the device-id rule included).
std::optional<BackupSpaceEstimate> estimate_backup_space(const std::string& udid,
                                                         const Timing& timing = Timing::real());

// The watchdog's rule: thin when less than 5 GiB is available.
inline constexpr std::uint64_t kLowSpace = 5'368'709'120;
inline constexpr std::uint64_t kWatchdogThin = 8'589'934'592;
bool space_is_low(std::uint64_t available_bytes);

}  // namespace qv::pmd3
