// Finding the ffmpeg executable and running it with a time limit, collecting what it writes to
// standard output (a poster image).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/process.h"
#include "util/result.h"

namespace qv::export_ {

// Standard output beyond this is refused: a 640-pixel-wide PNG of any sensible frame is far
// smaller, and a hostile file must not make the capture grow without bound.
inline constexpr std::size_t kFfmpegOutputCap = 64u << 20;
// The failure of a run that printed nothing (no frame where it looked).
inline constexpr std::string_view kFfmpegNoOutput = "ffmpeg produced no output";

// The program to run, without arguments; the first hit wins: QUILLVAULT_FFMPEG (unchanged, also
// when empty; not valid UTF-8 counts as unset), "ffmpeg" beside the executable, then
// /opt/homebrew/bin, /usr/local/bin and /usr/bin, else the bare name for the PATH lookup.
// Never fails.
process::Command ffmpeg_command();

// Runs `command` in a process group of its own with stdin on /dev/null and returns all it wrote
// to standard output. "Couldn't run ffmpeg: {}" when it cannot start, "ffmpeg timed out" when it
// has not ended within `limit` (its group is then killed and reaped), "ffmpeg produced no
// output" for an empty output whatever the exit status, and a refusal past kFfmpegOutputCap.
Result<std::string> capture_ffmpeg_stdout(process::Command command,
                                          std::chrono::milliseconds limit);

}  // namespace qv::export_
