// The content and manifest of verified exports of a generated backup, and the small rules that
// name and describe copied attachments.
#include "verified_export/content.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/reader.h"
#include "messages/chats.h"
#include "platform/temp_root.h"
#include "support/test_support.h"
#include "util/json.h"

namespace qv::verified_export {
namespace {

namespace fs = std::filesystem;
using json::Json;
using std::string;

// Builds the content of verified exports from a generated backup and checks it against outside
// tools and the generator's own account. The suite generates the backup once; build() opens it
// anew for each export and hands back a package whose work folder the tests then read. sha256sum
// judges the digests, python3 the JSON layout, pdftotext and qpdf the transcript. The size and
// extension rules need no backup and are checked as plain values.
TEST(ContentRules, SizeTextsAndExtensions) {
  EXPECT_EQ(size_text(0), "1 KB");
  EXPECT_EQ(size_text(500), "1 KB");
  // 186,000 / 1024 is 181.6, so kilobytes are cut down, not rounded; the two lines above show that
  // the result does not fall below 1 KB.
  EXPECT_EQ(size_text(186'000), "181 KB");
  EXPECT_EQ(size_text(1'048'576), "1 MB");
  // One byte short of 1.5 × 1024³, still shown as 1.5: gigabytes keep one decimal and round it,
  // unlike kilobytes.
  EXPECT_EQ(size_text(1'610'612'735), "1.5 GB");
  EXPECT_EQ(size_text(1'610'612'736), "1.5 GB");
  struct Case {
    std::optional<string> mime, name;
    const char* ext;
  };
  // A known MIME type wins over the name, whatever its case, parameters or outer spaces:
  // video/quicktime gives .mov although the name ends in .mp4. An unknown type falls back to the
  // name's own ending in lower case. An ending that does not qualify, such as .gzipped or .tx~t,
  // gives no extension at all.
  const Case cases[] = {
      {"Image/JPEG; charset=x", std::nullopt, ".jpg"}, {" video/quicktime ", "a.mp4", ".mov"},
      {std::nullopt, "IMG_1234.HEIC", ".heic"},        {"application/x-unknown", "a.Tar", ".tar"},
      {"", "file.gzipped", ""},                        {std::nullopt, "file.tx~t", ""},
      {std::nullopt, "noext", ""},                     {std::nullopt, "trailing.", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_for(c.mime, c.name), c.ext) << c.name.value_or("-");
}

class Content : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one backup and must not
  // change it. expect.json is the generator's own record of what it put there, used as the
  // reference for notes, times and senders.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    test::run_fixture({"--scenario", "modern", "--udid", "DEVICE-1", "--out", (dir_->path() / "DEVICE-1").string(),
                       "--expect", (dir_->path() / "expect.json").string()});
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path folder() { return dir_->path() / "DEVICE-1"; }
  // A parse failure is recorded and an empty Json returned, because a gtest ASSERT cannot be used
  // in a function that returns a value.
  static Json read_json(const fs::path& p) {
    auto parsed = json::parse_strict(test::read_file(p));
    EXPECT_TRUE(parsed) << p << parsed.error();
    return parsed ? *parsed : Json();
  }
  Result<BuiltPackage> build(std::optional<std::int64_t> chat, std::optional<string> label) {
    auto opened = backup::OpenBackup::open_with_keys(folder(), nullptr);
    EXPECT_TRUE(opened) << opened.error();
    return build_package_content(folder(), *opened, {"DEVICE-1", chat, std::move(label), "9.9"});
  }
  static test::TempDir* dir_;
  // gtest creates a new fixture object for each test, so each test gets its own Sandbox, while
  // dir_ is shared by the whole suite.
  test::Sandbox sandbox_;
};
test::TempDir* Content::dir_ = nullptr;

TEST_F(Content, ManifestListsEveryFileWithItsDigestAndTheRoot) {
  // The label names a single conversation; with no chat chosen it must leave no trace in the
  // scope, which is checked below as a plain count.
  auto built = build(std::nullopt, "ignored");
  ASSERT_TRUE(built) << built.error();
  const fs::path& work = built->work_folder.path();
  EXPECT_EQ(work.filename().string().rfind("qvl-vexport-", 0), 0u);
  string manifest_text = test::read_file(work / "manifest.json");
  EXPECT_EQ(sha256_hex(manifest_text), built->manifest_sha256);
  // The digest covers the exact bytes on disk, so even a line feed added at the end would change
  // it.
  EXPECT_NE(manifest_text.back(), '\n');
  Json manifest = read_json(work / "manifest.json");
  std::vector<string> keys;
  for (const auto& [k, v] : manifest.items()) keys.push_back(k);
  // The order of the keys matters here too: "format" before "app" is not alphabetical, so the
  // comparison holds only while the keys keep the order in which they were written.
  EXPECT_EQ(keys, (std::vector<string>{"format", "app", "exported_at", "source", "scope", "artifacts",
                                       "source_integrity", "content_root_sha256"}));
  // Rebuilds the text behind the content root: one "path:digest" per artifact in manifest order,
  // joined by line feeds with none at the end. Two artifacts give "p1:h1\np2:h2", so reordering
  // them changes the root.
  string lines;
  for (const auto& a : manifest["artifacts"]) {
    auto sum = test::run_process({"sha256sum", (work / a["path"].get<string>()).string()});
    // sha256sum prints 64 hex digits and then the file name, so only the digits are compared.
    EXPECT_EQ(sum.out.substr(0, 64), a["sha256"]) << a["path"];
    lines += (lines.empty() ? "" : "\n") + a["path"].get<string>() + ":" + a["sha256"].get<string>();
  }
  EXPECT_EQ(manifest["content_root_sha256"], sha256_hex(lines));
  auto n = manifest["artifacts"].size();
  EXPECT_EQ(manifest["artifacts"][n - 2]["path"], "conversation.json");
  EXPECT_EQ(manifest["artifacts"][n - 1]["path"], "transcript.pdf");
  // More than the two generated documents, so at least one attachment was really copied.
  EXPECT_GT(n, 2u);

  Json conv = read_json(work / "conversation.json");
  EXPECT_EQ(conv["scope"]["conversation"], std::to_string(conv["conversations"].size()) + " conversations");
  EXPECT_EQ(conv["source"]["backup_kind"], "live");
  EXPECT_EQ(conv["source"]["archive_id"], nullptr);
  EXPECT_EQ(built->certificate_rows[0].first, "Device");
  EXPECT_EQ(built->certificate_rows[2], (std::pair<string, string>{"Source", "live backup"}));
  // A file listed by several messages is copied once; a missing one is named in the transcript.
  std::map<string, int> refs;
  bool missing = false;
  for (const auto& c : conv["conversations"]) {
    for (const auto& m : c["messages"]) {
      for (const auto& a : m["attachments"]) {
        if (a["exported_path"].is_null()) {
          missing = true;
          EXPECT_EQ(a["sha256"], nullptr);
        } else {
          ++refs[a["exported_path"]];
        }
      }
    }
  }
  EXPECT_TRUE(missing);
  // Each distinct exported path is one artifact, and conversation.json and transcript.pdf add the
  // other two. A file that three messages refer to counts once here.
  EXPECT_EQ(refs.size() + 2, n);
  // Without a file shared by several messages the count above would say nothing about copying
  // once.
  EXPECT_TRUE(std::any_of(refs.begin(), refs.end(), [](auto& r) { return r.second > 1; }));
  auto text = test::run_process({"pdftotext", (work / "transcript.pdf").string(), "-"});
  EXPECT_NE(text.out.find("not included (not in backup)"), string::npos);
  EXPECT_EQ(test::run_process({"qpdf", "--check", (work / "transcript.pdf").string()}).exit_code, 0);
}

TEST_F(Content, OneConversationTakesTheLabelAndNoSectionTitle) {
  // The full export supplies the id, names and participants of the first conversation, from which
  // the expected label is worked out.
  auto all = build(std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  Json conv = read_json(all->work_folder.path() / "conversation.json");
  Json first = conv["conversations"][0];
  std::int64_t id = first["chat_id"];
  messages::ChatSummary chat;
  chat.guid = first["guid"];
  if (first["display_name"].is_string()) chat.display_name = first["display_name"].get<string>();
  for (const auto& p : first["participants"]) chat.participants.push_back(p);
  string own = conversation_label(chat);
  struct Case {
    std::optional<string> label;
    string scope;
  };
  // A blank label counts as none, a label equal to the conversation's own is not repeated in
  // brackets, and " Work " is trimmed before the own label follows it.
  const Case cases[] = {{"  ", own}, {own, own}, {" Work ", "Work (" + own + ")"}, {std::nullopt, own}};
  for (const auto& c : cases) {
    auto one = build(id, c.label);
    ASSERT_TRUE(one) << one.error();
    Json scope = read_json(one->work_folder.path() / "manifest.json")["scope"];
    EXPECT_EQ(scope["conversation"], c.scope) << c.label.value_or("-");
    EXPECT_EQ(scope["kind"], "conversation");
    EXPECT_EQ(scope["conversation_count"], 1);
    auto text = test::run_process({"pdftotext", (one->work_folder.path() / "transcript.pdf").string(), "-"});
    // "=== " opens a section title, which a transcript of one conversation does without.
    EXPECT_EQ(text.out.find("=== "), string::npos);
  }
}

// conversation.json is written piece by piece; Python's own writer, given what it parses, must
// lay out the same bytes (two-space indent, ", " never, ": " after keys, UTF-8 unescaped).
TEST_F(Content, DocumentsAreLaidOutAsPythonWritesThem) {
  auto all = build(std::nullopt, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  std::int64_t first_chat =
      read_json(all->work_folder.path() / "conversation.json")["conversations"][0]["chat_id"];
  auto one = build(first_chat, std::nullopt);
  ASSERT_TRUE(one) << one.error();
  // json.loads keeps the order of the keys and write adds no line feed, so the output can be
  // compared with the file byte for byte.
  const char* relaid =
      "import json, sys\n"
      "t = open(sys.argv[1], encoding='utf-8').read()\n"
      "sys.stdout.write(json.dumps(json.loads(t), indent=2, ensure_ascii=False))\n";
  // Both scopes are checked, as the list of conversations holds many items in one and a single
  // item in the other.
  for (const fs::path& work : {all->work_folder.path(), one->work_folder.path()}) {
    for (const char* name : {"conversation.json", "manifest.json"}) {
      auto py = test::run_process({"python3", "-c", relaid, (work / name).string()});
      ASSERT_EQ(py.exit_code, 0) << py.err;
      EXPECT_EQ(py.out, test::read_file(work / name)) << name;
    }
  }
}

// The expected note of a message, from the generator's own account of it: a note belongs to its
// message alone, so the ordinary messages after a deleted or edited one carry none.
std::optional<string> expected_notes(const Json& m) {
  std::vector<string> parts;
  if (m["is_deleted"].get<bool>()) parts.push_back("deleted on device");
  // Removal hides an edit, while deletion on the device combines with either: a message with all
  // three flags gives "deleted on device; removed by sender".
  if (m["was_removed"].get<bool>())
    parts.push_back("removed by sender");
  else if (m["was_edited"].get<bool>())
    parts.push_back("edited");
  if (parts.empty()) return std::nullopt;
  string joined = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) joined += "; " + parts[i];
  return joined;
}

// The transcript's lines as pdftotext reads them, without the running header, page numbers and
// blank lines, each trimmed.
std::vector<string> transcript_lines(const fs::path& pdf) {
  auto text = test::run_process({"pdftotext", "-layout", pdf.string(), "-"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  std::vector<string> lines;
  std::istringstream in(text.out);
  for (string line; std::getline(in, line);) {
    // pdftotext marks page breaks with a form feed, which would otherwise stick to the first line
    // of a page and defeat the comparisons below.
    std::erase(line, '\f');
    auto first = line.find_first_not_of(' ');
    if (first == string::npos) continue;
    line = line.substr(first, line.find_last_not_of(' ') - first + 1);
    // Only digits may follow "Page ", so a message line such as "Page two" is kept.
    bool page_number =
        line.rfind("Page ", 0) == 0 && line.find_first_not_of("0123456789", 5) == string::npos;
    // A page break may fall between a message's heading and its note; with the header and page
    // number gone the two stay neighbours.
    if (page_number || line.rfind("Quillvault transcript:", 0) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

TEST_F(Content, NotesStayWithTheDeletedOrEditedMessage) {
  Json expect = read_json(dir_->path() / "expect.json");
  std::map<string, Json> by_guid;
  // -1 stands for "no edited message found"; otherwise this is the first chat of the last message
  // labelled "edited".
  std::int64_t chat = -1;
  for (const auto& m : expect["messages"]) {
    by_guid[m["guid"]] = m;
    if (m["label"] == "edited") chat = m["chats"][0];
  }
  ASSERT_NE(chat, -1);
  auto built = build(chat, std::nullopt);
  ASSERT_TRUE(built) << built.error();
  const fs::path& work = built->work_folder.path();
  Json conv = read_json(work / "conversation.json");
  ASSERT_EQ(conv["conversations"].size(), 1u);
  EXPECT_EQ(conv["scope"]["includes_deleted"], true);
  std::vector<string> lines = transcript_lines(work / "transcript.pdf");
  // Every line expected_notes can lead to, in the brackets the transcript puts round it.
  const std::set<string> note_lines = {"(deleted on device)", "(deleted on device; edited)",
                                       "(deleted on device; removed by sender)",
                                       "(removed by sender)", "(edited)"};
  // Where the search for the next heading starts. It only moves forward, so messages of the same
  // sender in the same minute are matched one after the other, in conversation order.
  std::size_t at = 0;
  bool plain_after_noted = false;
  std::optional<string> previous;
  for (const auto& m : conv["conversations"][0]["messages"]) {
    auto it = by_guid.find(m["guid"]);
    ASSERT_NE(it, by_guid.end()) << m["guid"];
    const Json& want = it->second;
    const string label = want["label"];
    for (const char* flag : {"was_edited", "was_removed", "is_deleted"})
      EXPECT_EQ(m[flag], want[flag]) << label << " " << flag;

    string time = "unknown time";
    if (want["date_ms"].is_number_integer()) {
      // The transcript shows UTC minutes, so milliseconds and seconds drop out: 1,700,000,000,000
      // becomes "2023-11-14 22:13".
      std::time_t secs = want["date_ms"].get<std::int64_t>() / 1000;
      std::tm tm{};
      ASSERT_TRUE(::gmtime_r(&secs, &tm));
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
      time = buf;
    }
    string sender = want["is_from_me"].get<bool>() ? "Me"
                    : want["sender"].is_string()   ? want["sender"].get<string>()
                                                   : "Unknown";
    string head = "[" + time + "] " + sender + ":";
    auto found = std::find(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(), head);
    ASSERT_NE(found, lines.end()) << label << ": no line " << head;
    at = static_cast<std::size_t>(found - lines.begin()) + 1;
    string next = at < lines.size() ? lines[at] : "";
    auto notes = expected_notes(want);
    // A note must stand directly under its heading, and an ordinary message must not have any note
    // line there.
    if (notes)
      EXPECT_EQ(next, "(" + *notes + ")") << label;
    else
      EXPECT_FALSE(note_lines.contains(next)) << label << " shows " << next;
    // Uses the note of the message before, so it has to run before previous is replaced.
    plain_after_noted = plain_after_noted || (previous && !notes);
    previous = notes;
  }
  // Guards the test itself: without such a pair a note carried over to the next message would go
  // unnoticed.
  EXPECT_TRUE(plain_after_noted) << "the conversation has an ordinary message after a noted one";
}

TEST_F(Content, NoMatchingConversationRemovesTheWorkFolder) {
  auto root = platform::private_temp_root();
  ASSERT_TRUE(root);
  auto r = build(987654321, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No matching conversation to export.");
  // The Sandbox gives this test a temp root of its own, so anything left in it would come from the
  // failed build.
  EXPECT_TRUE(fs::is_empty(*root));
}

}  // namespace
}  // namespace qv::verified_export
