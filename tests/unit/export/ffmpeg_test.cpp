// Finding ffmpeg and running it: the lookup order, the poster's argument vector, and the capture
// against stand-ins that succeed badly, write nothing, flood their output or hang.
#include "export/ffmpeg.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "export/attachments.h"
#include "support/test_support.h"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::EnvVar;

fs::path stand_in(const test::TempDir& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  test::write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Gone, or a zombie that only init has left to collect: either way no longer running.
bool not_running(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(FfmpegLookup, TheEnvironmentWinsUnchangedEvenWhenEmptyOrMissing) {
  for (const char* value : {"/nowhere/ffmpeg", "", "relative ffmpeg"}) {
    EnvVar env("QUILLVAULT_FFMPEG", value);
    process::Command command = ffmpeg_command();
    EXPECT_EQ(command.program, value);
    EXPECT_TRUE(command.args.empty());
  }
  {
    EnvVar env("QUILLVAULT_FFMPEG", std::string("/opt/\xff/ffmpeg"));
    EXPECT_EQ(ffmpeg_command().program, "/usr/bin/ffmpeg") << "not UTF-8 counts as unset";
  }
  EnvVar env("QUILLVAULT_FFMPEG", std::nullopt);
  EXPECT_EQ(ffmpeg_command().program, "/usr/bin/ffmpeg") << "Debian's ffmpeg, no sidecar here";
}

TEST(FfmpegLookup, ThePosterArgumentsAreTheFixedVector) {
  EXPECT_EQ(poster_arguments("/b/x y.mov"),
            (std::vector<std::string>{"-nostdin", "-loglevel", "error", "-ss", "1", "-i",
                                      "/b/x y.mov", "-frames:v", "1", "-vf", "scale=640:-1", "-f",
                                      "image2pipe", "-vcodec", "png", "-"}));
}

TEST(FfmpegCapture, OutputCountsWhateverTheExitStatusAndNoOutputFails) {
  test::TempDir dir;
  struct Case {
    std::string body;
    std::optional<std::string> out;
    std::string error;
  } cases[] = {
      {"printf 'PNG'; echo broken >&2; exit 1", "PNG", ""},
      {"printf '\\000\\001'", std::string("\0\1", 2), ""},
      {"exit 0", std::nullopt, "ffmpeg produced no output"},
      {"echo only errors >&2; exit 1", std::nullopt, "ffmpeg produced no output"},
      {"head -c 70000000 /dev/zero", std::nullopt,
       "ffmpeg's output is larger than a poster image can be."},
  };
  for (const auto& c : cases) {
    auto result = capture_ffmpeg_stdout(process::Command(stand_in(dir, "ff", c.body)), 15s);
    if (c.out) {
      ASSERT_TRUE(result.ok()) << c.body << ": " << result.error();
      EXPECT_EQ(*result, *c.out) << c.body;
    } else {
      ASSERT_FALSE(result.ok()) << c.body;
      EXPECT_EQ(result.error(), c.error) << c.body;
    }
  }
  auto missing = capture_ffmpeg_stdout(process::Command((dir / "absent").string()), 15s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Couldn't run ffmpeg: No such file or directory");
  auto empty = capture_ffmpeg_stdout(process::Command(""), 15s);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().starts_with("Couldn't run ffmpeg: ")) << empty.error();
}

// A stand-in that writes part of an image, starts a helper of its own and then hangs: at the
// limit the whole group goes and the stand-in itself is reaped.
TEST(FfmpegCapture, AHangingFfmpegIsKilledWithItsGroupAndReaped) {
  test::TempDir dir;
  fs::path pids = dir / "pids";
  auto ff = stand_in(dir, "ff", "sleep 1000 & echo $$ $! > '" + pids.string() +
                                    "'; printf 'half a PNG'; exec sleep 1000");
  auto result = capture_ffmpeg_stdout(process::Command(ff.string()), 300ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "ffmpeg timed out");
  std::ifstream in(pids);
  std::string self, helper;
  in >> self >> helper;
  ASSERT_FALSE(helper.empty());
  EXPECT_FALSE(fs::exists("/proc/" + self)) << "the stand-in was reaped";
  // The helper's SIGKILL is delivered; its end (and init's reaping) may take a moment.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!not_running(helper) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(not_running(helper)) << "the stand-in's own child was killed with its group";
}

}  // namespace
}  // namespace qv::export_
