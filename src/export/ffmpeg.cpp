// The ffmpeg lookup and its supervised run, on the project's child-process helper (argument
// vector, own process group, pidfd, capped outputs).
#include "export/ffmpeg.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "util/utf8.h"

namespace qv::export_ {
namespace fs = std::filesystem;

namespace {

bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

}  // namespace

process::Command ffmpeg_command() {
  if (const char* v = std::getenv("QUILLVAULT_FFMPEG"); v && util::is_valid_utf8(v))
    return process::Command(v);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    fs::path beside = exe.parent_path() / "ffmpeg";
    if (is_existing_file(beside)) return process::Command(beside.string());
  }
  for (const char* candidate : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"})
    if (is_existing_file(candidate)) return process::Command(candidate);
  return process::Command("ffmpeg");
}

Result<std::string> capture_ffmpeg_stdout(process::Command command,
                                          std::chrono::milliseconds limit) {
  command.stdin_bytes.reset();
  command.timeout = limit;
  command.kill_on_timeout = true;
  command.output_cap = kFfmpegOutputCap;
  command.kill_at_output_cap = true;  // a flood is no poster: stop it at once
  auto outcome = process::run_command(command);
  if (!outcome) return fail("Couldn't run ffmpeg: " + outcome.error().text);
  if (outcome->timed_out) return fail("ffmpeg timed out");
  if (outcome->out_truncated) return fail("ffmpeg's output is larger than a poster image can be.");
  if (outcome->out.empty()) return fail(std::string(kFfmpegNoOutput));
  return std::move(outcome->out);
}

}  // namespace qv::export_
