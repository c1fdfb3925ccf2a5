// The Messages commands through qv-dev: their JSON shape, the locked-backup sentinel, attachment
// data URLs and the refusal of paths outside the backup, and the archive.json count fill-in.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/encoding.h"
#include "util/json.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kPlain = "DEVPLAIN";
constexpr const char* kEncrypted = "DEVENC";
// The part before the @ is the device folder and the rest the timestamp folder under archives, so
// this must match the arguments given to add_snapshot.
constexpr const char* kSnapshot = "DEVPLAIN@2025-03-14_153012";
constexpr const char* kLocked = "__QV_ENCRYPTED_LOCKED__";

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return util::hex_encode(std::string_view(reinterpret_cast<char*>(digest), length));
}

// Compared with an ordered vector, so a test that uses this pins the order of the keys as well as
// their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// One archive location in a private HOME, holding the backups that a test generates.
class Location {
 public:
  Location() {
    fs::create_directories(root_);
    fs::create_directories(sandbox_.app_config());
    // Makes root_ both the sole and the default location. It has to exist before a session starts,
    // since qv-dev finds the backups through it.
    write_file(sandbox_.app_config() / "settings.json",
               Json{{"locations", {root_.string()}}, {"default_location", root_.string()}}.dump());
  }

  Json add_backup(const std::string& udid, const char* scenario) {
    // The expectations go next to root_, not inside it, so they never show up in the tree
    // snapshots of the location.
    fs::path expect = dir_ / (udid + ".json");
    run_fixture({"--scenario", scenario, "--udid", udid, "--out", (root_ / udid).string(),
                 "--expect", expect.string()});
    auto parsed = json::parse_strict(read_file(expect));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // On a parse failure the caller gets a null Json.
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : Json();
  }

  // A snapshot folder made of the whole live backup, with an archive.json of the given text.
  fs::path add_snapshot(const std::string& udid, const std::string& timestamp,
                        const std::string& archive_json) {
    fs::path folder = root_ / "archives" / udid / timestamp;
    // Creates just the parent: the copy makes the timestamp folder itself. A folder left from an
    // earlier call would make the copy throw on the first file that already exists, so callers
    // remove it between uses.
    fs::create_directories(folder.parent_path());
    fs::copy(root_ / udid, folder, fs::copy_options::recursive);
    write_file(folder / "archive.json", archive_json);
    return folder;
  }

  // The answers of one qv-dev session, one per command line.
  std::vector<Json> session(const std::vector<Json>& commands) {
    // All commands are written up front and the process runs to its end, so what one command
    // changes in memory, such as an unlock, holds for later commands of the same call but not for
    // the next call.
    std::string input;
    for (const auto& c : commands) input += c.dump() + "\n";
    ProcessResult r = run_process({QV_QV_DEV, "session"}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Json> answers;
    std::size_t start = 0;
    // Cuts the output at each newline; text after the last newline is not read as an answer.
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string text = r.out.substr(start, end - start);
      auto line = json::parse_strict(text);
      EXPECT_TRUE(line) << text;
      if (!line) continue;
      // Written answers (the lists) are byte for byte what nlohmann's dump makes of their tree.
      EXPECT_EQ(text, line->dump(-1, ' ', false, Json::error_handler_t::replace));
      // Event lines are mixed in with the answers and are dropped, so that answers[i] belongs to
      // commands[i]. The count check below guards that pairing.
      if (!line->contains("event")) answers.push_back(*line);
    }
    EXPECT_EQ(answers.size(), commands.size()) << r.out << r.err;
    return answers;
  }

  const fs::path& root() const { return root_; }
  fs::path cache() const { return sandbox_.cache(); }

 private:
  Sandbox sandbox_;
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path root_ = dir_ / "Quillvault Backups";
};

Json command(const char* name, Json args) { return Json{{"cmd", name}, {"args", std::move(args)}}; }

// Returns a reference into the answer, so the answer must outlive it; do not pass a temporary and
// keep the result.
const Json& value_of(const Json& answer) {
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  return answer["value"];
}

// Picks the first conversation made of exactly two chats and returns its representative id, the
// one the chat list shows for the merged pair. Without one it records a failure and returns 0.
int64_t anna(const Json& expect) {
  for (const auto& c : expect["conversations"]) {
    if (c["chat_ids"].size() == 2) return c["representative"].get<int64_t>();
  }
  ADD_FAILURE() << "no merged conversation in the fixture";
  return 0;
}

// Every attachment path of a message list that holds a file, with the file's expected sniff
// and digest.
struct ListedFile {
  std::string path;
  std::string sniff;
  std::string sha256;
};
std::vector<ListedFile> listed_files(const Json& messages, const Json& expect) {
  // Holds pointers into expect, which outlives the map. Attachments without a filename are left
  // out, and of two with the same filename the later one wins.
  std::map<std::string, const Json*> by_filename;
  for (const auto& a : expect["attachments"]) {
    if (a["filename"].is_string()) by_filename[a["filename"].get<std::string>()] = &a;
  }
  std::vector<ListedFile> files;
  for (const auto& m : messages) {
    for (const auto& a : m["attachments"]) {
      // A null path means that the message names an attachment whose file is not there to read.
      if (a["path"].is_null()) continue;
      // A filename unknown to the fixture makes at() throw, which fails the test instead of
      // skipping the file.
      const Json& want = *by_filename.at(a["filename"].get<std::string>());
      files.push_back({a["path"].get<std::string>(), want["sniff"].get<std::string>(),
                       want["sha256"].get<std::string>()});
    }
  }
  return files;
}

// Checks the content by digest, so a failure does not print whole files. The ASSERTs leave just
// this function, and the caller goes on with the next file.
void expect_data_url(const Json& answer, const ListedFile& file) {
  SCOPED_TRACE(file.path);
  const Json& url = value_of(answer);
  ASSERT_TRUE(url.is_string());
  std::string prefix = "data:" + file.sniff + ";base64,";
  ASSERT_TRUE(url.get<std::string>().starts_with(prefix)) << url.get<std::string>().substr(0, 40);
  auto bytes = util::base64_decode(url.get<std::string>().substr(prefix.size()));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(sha256_hex(*bytes), file.sha256);
}

TEST(MessageCommands, PlainBackupAnswersInTheRecordShapes) {
  Location location;
  Json expect = location.add_backup(kPlain, "modern");
  fs::path backup = location.root() / kPlain;
  // A path through this link looks as if it were inside the backup but resolves to /etc; it is
  // read further down and must be refused.
  fs::create_directory_symlink("/etc", backup / "escape");
  // Taken after the link is made, so that the link itself does not count as a change at the end.
  auto before = snapshot_tree(location.root());
  int64_t chat = anna(expect);

  auto answers = location.session({
      command("list_chats", {{"udid", kPlain}}),
      command("list_messages", {{"udid", kPlain}, {"chatId", chat}}),
      command("backup_stats", {{"udid", kPlain}}),
      command("list_messages", {{"udid", kPlain}, {"chatId", 999999}}),
      command("list_messages", {{"udid", kPlain}, {"chatId", "1"}}),
  });
  // Stops the test before an index below could run past the answers.
  ASSERT_EQ(answers.size(), 5u);

  const Json& chats = value_of(answers[0]);
  ASSERT_EQ(chats.size(), expect["conversations"].size());
  EXPECT_EQ(keys_of(chats[0]),
            (std::vector<std::string>{"id", "guid", "display_name", "is_group", "participants",
                                      "last_message_date_ms", "last_message_preview",
                                      "deleted_count", "has_live_messages"}));
  std::vector<int64_t> ids, want_ids;
  for (const auto& c : chats) ids.push_back(c["id"].get<int64_t>());
  for (const auto& c : expect["conversations"]) want_ids.push_back(c["representative"].get<int64_t>());
  // Both sides are sorted because this check is about which conversations appear, not about their
  // order.
  std::sort(ids.begin(), ids.end());
  std::sort(want_ids.begin(), want_ids.end());
  EXPECT_EQ(ids, want_ids) << "one entry per conversation: siblings merged, groups apart";

  const Json& messages = value_of(answers[1]);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(keys_of(messages[0]),
            (std::vector<std::string>{"id", "guid", "text", "is_from_me", "date_ms", "sender",
                                      "reaction", "attachments", "was_removed", "is_deleted",
                                      "was_edited"}));
  // The shapes are checked on the first reaction and the first attachment with a file. The flags
  // then prove that both were met, as a list without them would otherwise pass.
  bool saw_reaction = false, saw_attachment = false;
  for (const auto& m : messages) {
    if (!m["reaction"].is_null() && !saw_reaction) {
      saw_reaction = true;
      EXPECT_EQ(keys_of(m["reaction"]),
                (std::vector<std::string>{"kind", "emoji", "is_removal", "target_message_guid"}));
    }
    for (const auto& a : m["attachments"]) {
      if (a["path"].is_null() || saw_attachment) continue;
      saw_attachment = true;
      EXPECT_EQ(keys_of(a), (std::vector<std::string>{"filename", "mime_type", "path", "total_bytes"}));
      // A plain backup is read in place, so the path points into it. The trailing slash keeps a
      // sibling folder whose name merely starts with DEVPLAIN from matching.
      EXPECT_TRUE(a["path"].get<std::string>().starts_with(backup.string() + "/"));
      EXPECT_EQ(a["total_bytes"].get<int64_t>(),
                static_cast<int64_t>(fs::file_size(a["path"].get<std::string>())));
    }
  }
  EXPECT_TRUE(saw_reaction);
  EXPECT_TRUE(saw_attachment);

  const Json& stats = value_of(answers[2]);
  EXPECT_EQ(keys_of(stats), (std::vector<std::string>{"chat_count", "message_count",
                                                      "attachment_count", "earliest_ms", "latest_ms"}));
  // The statistics must count conversations as the list does, after merging, not rows of chats.
  EXPECT_EQ(stats["chat_count"].get<std::size_t>(), chats.size());
  for (const char* key : {"message_count", "attachment_count", "earliest_ms", "latest_ms"})
    EXPECT_EQ(stats[key], expect["stats"][key]) << key;

  // An unknown chat id is an error, not an empty list; a chatId of the wrong JSON type fails with
  // a message of its own.
  EXPECT_EQ(answers[3]["error"], "Query returned no rows");
  EXPECT_EQ(answers[4]["error"],
            "invalid args `chatId` for command `list_messages`: invalid type: string \"1\", "
            "expected i64");

  std::vector<ListedFile> files = listed_files(messages, expect);
  ASSERT_FALSE(files.empty());
  std::vector<Json> reads;
  for (const auto& f : files) reads.push_back(command("read_attachment", {{"udid", kPlain}, {"path", f.path}}));
  const std::string outside = "Attachment path is outside the backup directory.";
  // Lands in the parent of root_, where backup/../../x resolves to. As the file exists, that
  // refusal cannot come from a missing file.
  write_file(location.root() / ".." / "x", "outside");
  const std::string refused[] = {"/etc/hostname", (backup / ".." / ".." / "x").string(),
                                 (backup / "escape" / "hostname").string()};
  for (const auto& path : refused)
    reads.push_back(command("read_attachment", {{"udid", kPlain}, {"path", path}}));
  // This path is inside the backup, so it gets past the location check and fails in the reading
  // itself, with a different message.
  reads.push_back(command("read_attachment", {{"udid", kPlain}, {"path", (backup / "3d").string()}}));
  auto read = location.session(reads);
  // The extra four are the three refused paths and the 3d path, in that order after the real
  // files.
  ASSERT_EQ(read.size(), files.size() + 4);
  for (std::size_t i = 0; i < files.size(); ++i) expect_data_url(read[i], files[i]);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read[files.size() + i]["error"], outside) << refused[i];
  EXPECT_TRUE(read.back()["error"].get<std::string>().starts_with("Unable to read attachment: "))
      << read.back().dump();

  EXPECT_EQ(snapshot_tree(location.root()), before) << "reading changed the location";
}

TEST(MessageCommands, EncryptedBackupIsLockedUntilUnlocked) {
  Location location;
  Json expect = location.add_backup(kEncrypted, "encrypted");
  auto before = snapshot_tree(location.root());
  int64_t chat = anna(expect);
  // The Manifest.db path exists inside the backup, so the locked answer for it shows that the lock
  // is checked before the file is served.
  const Json commands_before[] = {
      command("list_chats", {{"udid", kEncrypted}}),
      command("list_messages", {{"udid", kEncrypted}, {"chatId", chat}}),
      command("backup_stats", {{"udid", kEncrypted}}),
      command("read_attachment", {{"udid", kEncrypted}, {"path", (location.root() / kEncrypted / "Manifest.db").string()}}),
  };
  std::vector<Json> session(std::begin(commands_before), std::end(commands_before));
  // Commands run in order within one session, so the three that follow see the unlocked backup.
  session.push_back(command("unlock_backup", {{"udid", kEncrypted}, {"password", expect["password"]}}));
  session.push_back(command("list_chats", {{"udid", kEncrypted}}));
  session.push_back(command("list_messages", {{"udid", kEncrypted}, {"chatId", chat}}));
  session.push_back(command("backup_stats", {{"udid", kEncrypted}}));
  auto answers = location.session(session);
  ASSERT_EQ(answers.size(), 8u);
  for (int i = 0; i < 4; ++i) {
    // Compares the whole answer as text: the sentinel must be the entire error, with nothing added
    // around it.
    EXPECT_EQ(json::dump_compact(answers[i]), std::string(R"({"ok":false,"error":")") + kLocked + "\"}");
  }
  EXPECT_EQ(answers[4]["ok"], true) << answers[4].dump();
  EXPECT_EQ(value_of(answers[5]).size(), expect["conversations"].size());
  EXPECT_EQ(value_of(answers[7])["message_count"], expect["stats"]["message_count"]);

  std::vector<ListedFile> files = listed_files(value_of(answers[6]), expect);
  ASSERT_FALSE(files.empty());
  // A new session is a new process and starts out locked, so the unlock comes first and the reads
  // are found at i + 1.
  std::vector<Json> reads{command("unlock_backup", {{"udid", kEncrypted}, {"password", expect["password"]}})};
  for (const auto& f : files) {
    // Decrypted files belong in the private cache, not beside the backup; the tree comparison at
    // the end confirms that the location stays as it was.
    EXPECT_TRUE(f.path.starts_with(location.cache().string() + "/")) << "a decrypted copy: " << f.path;
    reads.push_back(command("read_attachment", {{"udid", kEncrypted}, {"path", f.path}}));
  }
  auto read = location.session(reads);
  ASSERT_EQ(read.size(), files.size() + 1);
  for (std::size_t i = 0; i < files.size(); ++i) expect_data_url(read[i + 1], files[i]);

  EXPECT_EQ(snapshot_tree(location.root()), before) << "reading changed the location";
}

TEST(MessageCommands, ArchiveStatisticsFillInMissingCountsOnly) {
  Location location;
  Json expect = location.add_backup(kPlain, "modern");
  // The unknown key extra and the foreign location are there to show what a rewrite does: the
  // first is dropped, the second is kept as given.
  Json record = {{"id", kSnapshot}, {"udid", kPlain}, {"timestamp", "2025-03-14_153012"},
                 {"created_ms", 1741962612000}, {"message_count", 81},
                 {"file_count", 3}, {"total_bytes", 4096}, {"encrypted", false},
                 {"location", "/elsewhere"}, {"connected", true}, {"extra", "ignored"}};
  int64_t chats = expect["stats"]["chat_count"].get<int64_t>();
  int64_t visible = expect["stats"]["message_count"].get<int64_t>();
  // The exact text after a rewrite: two-space indentation, both counts placed between
  // message_count and file_count, and message_count still 81 although the live statistics supply
  // visible_message_count.
  const std::string filled =
      "{\n  \"id\": \"DEVPLAIN@2025-03-14_153012\",\n  \"udid\": \"DEVPLAIN\",\n"
      "  \"timestamp\": \"2025-03-14_153012\",\n  \"created_ms\": 1741962612000,\n"
      "  \"message_count\": 81,\n  \"conversation_count\": " + std::to_string(chats) +
      ",\n  \"visible_message_count\": " + std::to_string(visible) +
      ",\n  \"file_count\": 3,\n  \"total_bytes\": 4096,\n  \"encrypted\": false,\n"
      "  \"location\": \"/elsewhere\",\n  \"connected\": true\n}";
  struct Case {
    const char* name;
    Json counts;  // added to the record
    bool rewritten;
  };
  // One missing count is enough to recompute both: a given conversation_count of 1 is replaced by
  // the real number. Null counts as missing. With both present the file stays as it is, even where
  // the numbers are wrong.
  const Case cases[] = {
      {"both missing", Json::object(), true},
      {"one missing", {{"conversation_count", 1}}, true},
      {"both null", {{"conversation_count", nullptr}, {"visible_message_count", nullptr}}, true},
      {"both present", {{"conversation_count", 1}, {"visible_message_count", 2}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json given = record;
    // Added after extra, so in the rewritten cases the counts also have to move to their place in
    // the record.
    for (const auto& [k, v] : c.counts.items()) given[k] = v;
    const std::string text = given.dump(2);
    fs::path folder = location.add_snapshot(kPlain, "2025-03-14_153012", text);
    auto live_before = snapshot_tree(location.root() / kPlain);
    // The snapshot is a full copy of the live backup, so both ids must give equal statistics,
    // while only the snapshot has an archive.json to fill in.
    auto answers = location.session({command("backup_stats", {{"udid", kSnapshot}}),
                                     command("backup_stats", {{"udid", kPlain}})});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(value_of(answers[0]), value_of(answers[1]));
    // Compared as text, so an untouched record keeps its unknown key and its key order.
    EXPECT_EQ(read_file(folder / "archive.json"), c.rewritten ? filled : text);
    EXPECT_EQ(snapshot_tree(location.root() / kPlain), live_before);
    // The next case copies into the same timestamp folder, which must not exist by then.
    fs::remove_all(location.root() / "archives");
  }
}

}  // namespace
}  // namespace qv::test
