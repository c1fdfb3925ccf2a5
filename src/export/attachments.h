// The attachment commands of the archive browser: copying one attachment out of a backup, and a
// poster image of a video attachment made by ffmpeg.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "backup/key_cache.h"
#include "util/result.h"

namespace qv::export_ {

inline constexpr std::chrono::milliseconds kPosterTimeLimit{15000};

// The arguments after the program: seek to 1 s (or, with `from_start`, none: the first frame),
// one video frame scaled to 640 pixels wide, as PNG on standard output, errors only, never
// reading stdin.
std::vector<std::string> poster_arguments(const std::string& canonical_path, bool from_start = false);

// Both commands open the backup named by `id` (a udid or "<udid>@<timestamp>") with the keys
// held in memory and accept `path` only when its canonical form lies in that backup's folder or
// its decrypted work folder; the backup's own failure texts ("__QV_ENCRYPTED_LOCKED__", "Attachment
// path is outside the backup directory.", ...) are passed on. Blocking: run on the blocking pool.

// Copies the attachment byte for byte to `dest`, replacing a file there; the old file stays
// whole when the copy fails ("Couldn't save the attachment: {}"). A `dest` inside the backup
// folder or its work folder is refused, so an export can never overwrite the backup itself.
Status<> export_attachment(backup::BackupKeys& keys, const std::string& id,
                           const std::string& path, const std::string& dest);

// "data:image/png;base64,{}" of ffmpeg's output for the attachment, ffmpeg found by
// ffmpeg_command and stopped after `limit`.
Result<std::string> video_thumbnail(backup::BackupKeys& keys, const std::string& id,
                                    const std::string& path,
                                    std::chrono::milliseconds limit = kPosterTimeLimit);

}  // namespace qv::export_
