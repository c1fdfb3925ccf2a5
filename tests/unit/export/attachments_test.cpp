// The attachment commands on generated backups: copies from a live backup and a snapshot,
// destinations, the paths that lead out of a backup, and poster images made by Debian's ffmpeg
// from H.264, HEVC and H.263 clips; then all five export commands once through qv-dev.
#include "export/attachments.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "backup/key_cache.h"
#include "backup/open_device.h"
#include "messages/commands.h"
#include "platform/asset_scope.h"
#include "support/test_support.h"
#include "util/elastic_pool.h"
#include "util/encoding.h"
#include "util/json.h"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::EnvVar;
using namespace std::chrono_literals;

// Serves both as the device id given to the commands and as the name of the live backup's folder
// below the location.
constexpr const char* kUdid = "DEVPLAIN";
// The part after the @ names the snapshot's folder, which lies at
// archives/DEVPLAIN/2025-03-14_153012 below the same location.
constexpr const char* kSnapshotId = "DEVPLAIN@2025-03-14_153012";
constexpr const char* kOutside = "Attachment path is outside the backup directory.";
constexpr std::string_view kPngUrl = "data:image/png;base64,";

// One archive location in a private HOME with the modern backup and, inside its folder, the
// generated clips; the key cache of the test's own.
class ExportFixture : public ::testing::Test {
 protected:
  // The settings file names root_ as the only location, which is how the commands get from a bare
  // udid to backup_. A failed assertion here keeps the test body from running.
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(sandbox_.app_config());
    test::write_file(sandbox_.app_config() / "settings.json",
                     Json{{"locations", {root_.string()}}, {"default_location", root_.string()}}.dump());
    fs::path expect = work_ / "expect.json";
    // The expectations are written beside the location, not into it, so the backup holds nothing
    // but what a backup and the tests put there.
    test::run_fixture({"--scenario", "modern", "--udid", kUdid, "--out", backup_.string(),
                       "--expect", expect.string()});
    // The clips go below the backup's folder because the commands serve only paths inside it.
    test::run_fixture({"--scenario", "clips", "--out", (backup_ / "clips").string()});
    auto parsed = json::parse_strict(test::read_file(expect));
    ASSERT_TRUE(parsed) << parsed.error();
    expect_ = *parsed;
  }

  // The stored file of the fixture's attachment with this transfer name.
  fs::path attachment(const std::string& transfer_name) const {
    // Entries whose file is not present are passed over, so the returned path can be read.
    for (const auto& a : expect_["attachments"])
      if (a["transfer_name"] == transfer_name && a["present"] == true)
        return backup_ / a["stored_path"].get<std::string>();
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // the test goes on with an empty path.
    ADD_FAILURE() << "no attachment " << transfer_name;
    return {};
  }

  // The order of these members matters: root_ is built from work_, backup_ from root_ and keys_
  // from pool_. Members are initialised in the order of declaration and destroyed in reverse, so
  // keys_ goes before the pool it was given.
  test::Sandbox sandbox_;
  test::TempDir work_;
  fs::path root_ = work_ / "location";
  fs::path backup_ = root_ / kUdid;
  util::ElasticPool pool_{1, 100ms};
  backup::BackupKeys keys_{pool_};
  Json expect_;
};

struct PngSize {
  std::uint32_t width = 0, height = 0;
};

// The size from a PNG's IHDR chunk; nothing for bytes that are not a PNG.
std::optional<PngSize> png_size(const std::string& bytes) {
  // 24 bytes cover the 8-byte signature, the chunk's length and type at 8 and 12, and the width
  // and height at 16 and 20. Shorter input is turned away before anything is read at those
  // offsets.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  // Each char goes through uint8_t first. A width of 640 is 00 00 02 80, and where char is signed
  // the last byte would otherwise widen to ffffff80 and spoil the sum.
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  return PngSize{be32(16), be32(20)};
}

// A failed command, another URL type, broken base64 and bytes that are not a PNG all come back as
// nothing, so a test has a single condition to assert before it looks at the size.
std::optional<PngSize> poster_size(const Result<std::string>& url) {
  if (!url || !url->starts_with(kPngUrl)) return std::nullopt;
  auto bytes = util::base64_decode(url->substr(kPngUrl.size()));
  if (!bytes) return std::nullopt;
  return png_size(*bytes);
}

using ExportAttachments = ExportFixture;

TEST_F(ExportAttachments, CopiesFromTheLiveBackupOrASnapshotReplacingTheDestination) {
  fs::path live = attachment("IMG_0001.JPG");
  fs::path dest = work_ / "saved.jpg";
  // The old content is long so that, should the copy be shorter, any part of it left standing
  // would show in the comparison.
  test::write_file(dest, std::string(300000, 'o'));
  auto copied = export_attachment(keys_, kUdid, live.string(), dest.string());
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(test::read_file(dest), test::read_file(live));

  fs::path snapshot = root_ / "archives" / kUdid / "2025-03-14_153012";
  // Only the parent is created here; the recursive copy makes the snapshot's own folder.
  fs::create_directories(snapshot.parent_path());
  fs::copy(backup_, snapshot, fs::copy_options::recursive);
  // The same stored file as `live`, at the same relative place in the snapshot.
  fs::path frozen = snapshot / fs::relative(live, backup_);
  // Different bytes make it visible which of the two files was copied; as identical copies they
  // could not be told apart.
  test::write_file(frozen, "the snapshot's own bytes");
  ASSERT_TRUE(export_attachment(keys_, kSnapshotId, frozen.string(), dest.string()).ok());
  EXPECT_EQ(test::read_file(dest), "the snapshot's own bytes");
  auto other = export_attachment(keys_, kSnapshotId, live.string(), dest.string());
  EXPECT_EQ(other.error(), kOutside) << "the live backup is not the snapshot";

  // Never into the backup itself, the attachment's own file least of all.
  const std::string before = test::read_file(live);
  // The attachment itself, a new name at the top of the backup and a new name in a subfolder: the
  // refusal must not depend on whether the destination exists.
  for (const fs::path& inside : {live, backup_ / "exported.jpg", backup_ / "clips" / "x.jpg"}) {
    auto refused = export_attachment(keys_, kUdid, live.string(), inside.string());
    EXPECT_EQ(refused.error(), "Couldn't save the attachment: the destination is inside the backup");
  }
  // Opening the source as its own destination would truncate it before a byte was read, so the
  // refusal has to come before the destination is opened.
  EXPECT_EQ(test::read_file(live), before);
  EXPECT_FALSE(fs::exists(backup_ / "exported.jpg"));
  // The folder `no` does not exist and is not made on the way; the system's own message reaches
  // the user.
  auto missing = export_attachment(keys_, kUdid, live.string(), (work_ / "no" / "x.jpg").string());
  EXPECT_EQ(missing.error(), "Couldn't save the attachment: No such file or directory");
}

TEST_F(ExportAttachments, PathsLeadingOutOfTheBackupAreRefusedBeforeAnythingIsWrittenOrRun) {
  fs::path clip = backup_ / "clips" / "h264.mov";
  fs::path outside = work_ / "outside.mov";
  fs::copy_file(clip, outside);
  // Both names begin with DEVPLAIN, so a comparison of path strings that ignores the separator
  // would take their files for the backup's own.
  for (const char* sibling : {"DEVPLAIN-old", "DEVPLAIN2"}) {
    fs::create_directories(root_ / sibling);
    fs::copy_file(clip, root_ / sibling / "x.mov");
  }
  // Both links lie inside the backup by name and lead out of it once resolved, so looking at the
  // text of the path is not enough.
  fs::create_symlink(outside, backup_ / "link.mov");
  fs::create_directory_symlink(work_.path(), backup_ / "linked-folder");
  fs::path ran = work_ / "ffmpeg-ran";
  fs::path ff = work_ / "ff";
  test::write_file(ff, "#!/bin/sh\ntouch '" + ran.string() + "'\nprintf PNG\n");
  fs::permissions(ff, fs::perms::owner_all);
  EnvVar ffmpeg("QUILLVAULT_FFMPEG", ff.string());

  const fs::path dest = work_ / "dest.mov";
  // In order: a plain outside path, the two siblings, a sibling reached through "..", a linked
  // file, and a file behind a linked folder, which resolves to the same outside.mov.
  for (const fs::path& path : {outside, root_ / "DEVPLAIN-old" / "x.mov", root_ / "DEVPLAIN2" / "x.mov",
                               backup_ / ".." / "DEVPLAIN-old" / "x.mov", backup_ / "link.mov",
                               backup_ / "linked-folder" / "outside.mov"}) {
    EXPECT_EQ(export_attachment(keys_, kUdid, path.string(), dest.string()).error(), kOutside) << path;
    EXPECT_EQ(video_thumbnail(keys_, kUdid, path.string()).error(), kOutside) << path;
  }
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(ran)) << "ffmpeg never started for a refused path";

  // A path inside the backup with no file behind it gets an answer of its own, distinct from the
  // one for outside paths.
  EXPECT_EQ(video_thumbnail(keys_, kUdid, (backup_ / "absent.mov").string()).error(),
            "Attachment not found: No such file or directory");
  EXPECT_EQ(video_thumbnail(keys_, "NOSUCHDEVICE", clip.string()).error(),
            "That backup could not be found.");
  // UE5H is the base64 form of the three bytes PNG. The output is wrapped without a check that it
  // is an image.
  EXPECT_EQ(video_thumbnail(keys_, kUdid, clip.string()).value(), std::string(kPngUrl) + "UE5H")
      << "the stand-in's bytes, taken as they are";
}

// The readable copy of an encrypted backup's attachment lies in its decrypted work folder, made
// when the message list is built; a new backup run drops that folder, and the path with it.
TEST(ExportAttachmentsEncrypted, ServeTheDecryptedCopyWhileItExists) {
  test::Sandbox sandbox;
  test::TempDir work;
  fs::path root = work / "location";
  fs::create_directories(root);
  fs::create_directories(sandbox.app_config());
  test::write_file(sandbox.app_config() / "settings.json",
                   Json{{"locations", {root.string()}}, {"default_location", root.string()}}.dump());
  test::run_fixture({"--scenario", "encrypted", "--udid", "DEVENC", "--out", (root / "DEVENC").string()});
  util::ElasticPool pool{1, 100ms};
  backup::BackupKeys keys{pool};
  platform::AssetScope scope;
  // The password must be in the key cache before the chats are listed, because the databases of
  // this backup are encrypted.
  backup::remember_password(keys, "DEVENC", "password");
  std::optional<std::string> copy;
  auto chats = messages::list_chats(keys, scope, "DEVENC");
  ASSERT_TRUE(chats.ok()) << chats.error();
  // Walks the chats until one message has a JPEG with a path; the !copy test keeps the first one
  // found. Listing the messages is also what puts the decrypted file on disk.
  for (const auto& chat : *chats) {
    auto list = messages::list_messages(keys, scope, "DEVENC", chat.id);
    ASSERT_TRUE(list.ok()) << list.error();
    for (const auto& m : list->tree())
      for (const auto& a : m["attachments"])
        if (!copy && a["path"].is_string() && a["mime_type"] == "image/jpeg")
          copy = a["path"].get<std::string>();
  }
  ASSERT_TRUE(copy);
  // The added slash makes this a test for a place below the cache folder and not for a sibling
  // whose name starts the same way.
  EXPECT_TRUE(copy->starts_with(sandbox.cache().string() + "/")) << "a decrypted copy: " << *copy;
  fs::path dest = work / "saved.jpg";
  auto saved = export_attachment(keys, "DEVENC", *copy, dest.string());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(test::read_file(dest), test::read_file(*copy));
  // The destination is a new name in the copy's own folder, so the ban on writing into the backup
  // has to cover the work folder as well as the backup in the location.
  EXPECT_EQ(export_attachment(keys, "DEVENC", *copy, fs::path(*copy).replace_filename("x").string()).error(),
            "Couldn't save the attachment: the destination is inside the backup")
      << "the work folder is the backup's too";

  // Stands for the new backup run: the work folder goes, and the path handed out earlier now names
  // nothing.
  backup::invalidate_live_backup_cache(keys, "DEVENC");
  EXPECT_EQ(export_attachment(keys, "DEVENC", *copy, dest.string()).error(),
            "Attachment not found: No such file or directory");
}

using VideoPosters = ExportFixture;

TEST_F(VideoPosters, AreSixHundredFortyPixelWidePngsForEveryCodec) {
  // Unset, so that a value in the environment of whoever runs the tests cannot choose another
  // ffmpeg.
  EnvVar ffmpeg("QUILLVAULT_FFMPEG", std::nullopt);
  for (const fs::path& clip : {backup_ / "clips" / "h264.mov", backup_ / "clips" / "hevc.mp4",
                               backup_ / "clips" / "h263.3gp", attachment("IMG_0005.MOV")}) {
    auto url = video_thumbnail(keys_, kUdid, clip.string());
    ASSERT_TRUE(url.ok()) << clip << ": " << url.error();
    auto size = poster_size(url);
    ASSERT_TRUE(size) << clip << " gave no PNG";
    // The width is fixed by the scale filter, while the height follows from each clip's
    // proportions, so the height is only required to be positive.
    EXPECT_EQ(size->width, 640u) << clip;
    EXPECT_GT(size->height, 0u) << clip;
  }
  // Nothing at 1 s of a 0.5 s clip: its first frame instead.
  auto short_clip = video_thumbnail(keys_, kUdid, attachment("clip-short.mp4").string());
  ASSERT_TRUE(short_clip.ok()) << short_clip.error();
  auto short_size = poster_size(short_clip);
  ASSERT_TRUE(short_size);
  EXPECT_EQ(short_size->width, 640u);
}

TEST_F(VideoPosters, FfmpegThatIsMissingOrHangsFails) {
  fs::path clip = backup_ / "clips" / "h264.mov";
  {
    EnvVar ffmpeg("QUILLVAULT_FFMPEG", (work_ / "no-ffmpeg").string());
    EXPECT_EQ(video_thumbnail(keys_, kUdid, clip.string()).error(),
              "Couldn't run ffmpeg: No such file or directory") << "no other location is tried";
  }
  fs::path ff = work_ / "ff";
  // exec turns the shell into the sleep itself, so the process that is started is the one that
  // hangs, with no child left behind it.
  test::write_file(ff, "#!/bin/sh\nexec sleep 1000\n");
  fs::permissions(ff, fs::perms::owner_all);
  EnvVar ffmpeg("QUILLVAULT_FFMPEG", ff.string());
  // The last argument replaces the usual limit with a short one, so the time-out is reached
  // without a long wait.
  EXPECT_EQ(video_thumbnail(keys_, kUdid, clip.string(), 200ms).error(), "ffmpeg timed out");
}

using ExportCommands = ExportFixture;

// The five commands as the page sends them, through the real dispatcher of qv-dev (headless:
// no web view, so the two print commands say so).
TEST_F(ExportCommands, ReadTheirArgumentsAndAnswer) {
  fs::path clip = backup_ / "clips" / "h264.mov";
  fs::path text = work_ / "chat.txt";
  fs::path pdf = work_ / "chat.pdf";
  // The answers are checked by index below, so a command added in the middle shifts all the
  // numbers after it.
  std::vector<Json> commands = {
      {{"cmd", "save_text_file"}, {"args", {{"path", text.string()}, {"contents", "a\r\nb"}}}},
      {{"cmd", "export_attachment"},
       {"args", {{"udid", kUdid}, {"path", clip.string()}, {"dest", (work_ / "c.mov").string()}}}},
      {{"cmd", "video_thumbnail"}, {"args", {{"udid", kUdid}, {"path", clip.string()}, {"mime", nullptr}}}},
      {{"cmd", "video_thumbnail"},
       {"args", {{"udid", kUdid}, {"path", clip.string()}, {"mime", "image/jpeg"}}}},
      {{"cmd", "print_page"}, {"args", Json::object()}},
      {{"cmd", "export_pdf"}, {"args", {{"path", pdf.string()}}}},
      {{"cmd", "export_pdf"}, {"args", Json::object()}},
  };
  std::string input;
  // The session reads one JSON object per line. dump() escapes the line break inside the contents,
  // so each command stays on a single line.
  for (const auto& c : commands) input += c.dump() + "\n";
  EnvVar ffmpeg("QUILLVAULT_FFMPEG", std::nullopt);
  test::ProcessResult r = test::run_process({QV_QV_DEV, "session"}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<Json> answers;
  std::size_t start = 0;
  // Each answer is taken up to its newline; text after the last newline would be left out and show
  // up as a wrong count below.
  for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
    answers.push_back(json::parse_strict(r.out.substr(start, end - start)).value());
  // Fatal, since the checks below index into the answers.
  ASSERT_EQ(answers.size(), commands.size()) << r.out;
  EXPECT_EQ(answers[0], (Json{{"ok", true}, {"value", nullptr}}));
  // The line ending arrives as it was sent, with no translation of \r\n.
  EXPECT_EQ(test::read_file(text), "a\r\nb");
  EXPECT_EQ(answers[1], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(test::read_file(work_ / "c.mov"), test::read_file(clip));
  ASSERT_TRUE(answers[2]["ok"] == true) << answers[2];
  EXPECT_EQ(poster_size(answers[2]["value"].get<std::string>())->width, 640u);
  EXPECT_EQ(answers[3], answers[2]) << "mime changes nothing";
  EXPECT_EQ(answers[4], (Json{{"ok", false}, {"error", "a headless shell has no web view"}}));
  EXPECT_EQ(answers[5], (Json{{"ok", false}, {"error", "a headless shell has no web view"}}));
  EXPECT_FALSE(fs::exists(pdf));
  // Without a path the command fails while its arguments are read, so the answer names the key and
  // not the lack of a web view.
  EXPECT_EQ(answers[6]["ok"], false);
  EXPECT_NE(answers[6]["error"].get<std::string>().find("missing required key path"), std::string::npos)
      << answers[6];
}

}  // namespace
}  // namespace qv::export_
