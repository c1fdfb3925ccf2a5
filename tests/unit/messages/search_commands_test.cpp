// The search commands through qv-dev and the real dispatcher: arguments, filters and the
// failures of opening a backup.
#include <gtest/gtest.h>

#include <sstream>

#include "unit/messages/sms_builder.h"
#include "support/test_support.h"
#include "util/json.h"

namespace qv::messages {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_sms::ScratchBackup;
using test_sms::SmsBuilder;

// Runs search_messages in a separate qv-dev process against backups placed in a sandboxed home,
// and checks the JSON answers. The fixture writes the settings that name the backup folder and a
// one-message sms.db; session then sends the calls one per line and returns the answers in the
// same order. The two names serve both as folder names below the root and as the udid a call asks
// for.
constexpr const char* kPlain = "00008110-SEARCHPLAIN01";
constexpr const char* kLocked = "00008110-SEARCHLOCKED1";

// The members are initialised from top to bottom, and each uses the one before it: root needs the
// sandbox's home and plain needs root. Their order must not change.
struct SearchCommandsTest : ::testing::Test {
  test::Sandbox sandbox;
  fs::path root = sandbox.home() / "Quillvault Backups";
  ScratchBackup plain{root / kPlain};

  // The settings have to be on disk before session starts the process, which can learn of the
  // backup folder only from there.
  void SetUp() override {
    Json settings = Json::object();
    settings["locations"] = Json::array({root.string()});
    settings["default_location"] = root.string();
    fs::create_directories(sandbox.app_config());
    test::write_file(sandbox.app_config() / "settings.json", json::dump_pretty(settings));
    SmsBuilder db(plain.sms());
    auto anna = db.handle("+15550001");
    db.file(db.chat(45, {anna}),
            db.message({.text = "Quoted \"words\" here", .date = 2000000000, .handle = anna}));
  }

  // A call that fails is still answered on its own line, so the process must end with 0 and write
  // nothing to its error output even when errors are expected. The size check matters because the
  // tests pick answers by position.
  std::vector<Json> session(const std::vector<Json>& calls) {
    std::string lines;
    for (const auto& call : calls) lines += json::dump_compact(call) + "\n";
    auto r = test::run_process({QV_QV_DEV, "session"}, lines, sandbox.env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<Json> answers;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) answers.push_back(*json::parse_strict(line));
    EXPECT_EQ(answers.size(), calls.size()) << r.out;
    return answers;
  }
};

// nullopt leaves the filters key out, while Json(nullptr) sends it as null; the tests need both
// forms.
Json search_call(const std::string& udid, const std::string& query, std::optional<Json> filters) {
  Json args = {{"udid", udid}, {"query", query}};
  if (filters) args["filters"] = *filters;
  return {{"cmd", "search_messages"}, {"args", args}};
}

TEST_F(SearchCommandsTest, SearchesWithOrWithoutFilters) {
  // The stored date 2000000000 is in nanoseconds, so 2 seconds after the start of 2001 (978307200
  // in Unix time), which gives 978307202000 milliseconds.
  std::string hit = "[{\"chat_id\":1,\"message_id\":1,\"text\":\"Quoted \\\"words\\\" here\","
                    "\"date_ms\":978307202000,\"is_from_me\":false,\"sender\":\"+15550001\"}]";
  auto answers = session({
      search_call(kPlain, "\"WORDS\"", std::nullopt),
      search_call(kPlain, "\"words\"", Json(nullptr)),
      search_call(kPlain, "words", Json{{"include_deleted", false}, {"unknown", 1}}),
      search_call(kPlain, "words", Json{{"chat_ids", Json::array()}}),
      search_call(kPlain, "words", Json{{"include_deleted", nullptr}}),
      search_call(kPlain, "words", Json("photos")),
      {{"cmd", "search_messages"}, {"args", {{"udid", kPlain}}}},
      search_call("no-such-device", "", std::nullopt),
  });
  // Letter case is ignored in the match, null filters count as none, and an unknown filter key is
  // passed over.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(json::dump_compact(answers[i]["value"]), hit) << i;
  // An empty chat_ids list selects no chat at all; it does not mean that the filter is unset.
  EXPECT_EQ(answers[3]["value"], Json::array());
  // Null is accepted for filters as a whole but not for the flag inside it.
  EXPECT_EQ(answers[4]["error"],
            "invalid args `filters` for command `search_messages`: invalid type: null, expected "
            "a boolean");
  EXPECT_EQ(answers[5]["error"],
            "invalid args `filters` for command `search_messages`: invalid type: string "
            "\"photos\", expected struct SearchFilters");
  EXPECT_EQ(answers[6]["error"],
            "invalid args `query` for command `search_messages`: command search_messages missing "
            "required key query");
  // The query is empty here, yet the backup is looked up first, so the unknown device is still
  // reported.
  EXPECT_EQ(answers[7]["error"], "That backup could not be found.");
}

// No call in the session unlocks the backup. A blank query, or an empty one with a content filter,
// must give the locked marker and not an empty result that would look like a search without hits.
TEST_F(SearchCommandsTest, LockedBackupFailsEvenAnEmptySearch) {
  test::run_fixture({"--scenario", "encrypted", "--udid", kLocked, "--out", (root / kLocked).string()});
  auto answers = session({search_call(kLocked, "  ", std::nullopt),
                          search_call(kLocked, "", Json{{"content", "photos"}})});
  EXPECT_EQ(answers[0]["error"], "__QV_ENCRYPTED_LOCKED__");
  EXPECT_EQ(answers[1]["error"], "__QV_ENCRYPTED_LOCKED__");
}

}  // namespace
}  // namespace qv::messages
