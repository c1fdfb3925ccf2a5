// The group view's search on a generated tree of locations: the newest archive of each device in
// the default location, merged copies, and a locked encrypted archive listed until its password
// is known.
#include <future>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "groups/conversations.h"
#include "shell_backends/headless/headless_shell.h"
#include "support/command_runner.h"
#include "support/qv_dev_session.h"
#include "support/test_support.h"

namespace qv::groups {
namespace {

namespace fs = std::filesystem;
using json::Json;

messages::ChatSummary chat(std::string guid, bool is_group, std::vector<std::string> participants,
                           std::optional<std::int64_t> date) {
  messages::ChatSummary c;
  c.guid = std::move(guid);
  c.is_group = is_group;
  c.participants = std::move(participants);
  c.last_message_date_ms = date;
  return c;
}

TEST(GroupDedupe, NewestCopyWinsUndatedLast) {
  std::vector<GroupConversation> in = {
      {"old", chat("a", false, {"+2", "+1"}, 100)},
      {"undated", chat("u", false, {"+3"}, std::nullopt)},
      {"new", chat("b", false, {"+1", "+2"}, 200)},
      {"first", chat("g", true, {"+1"}, 150)},
      {"second", chat("g", true, {"+9"}, 150)},
      {"other-group", chat("h", true, {"+1", "+2"}, 50)},
  };
  auto out = dedupe_by_identity(in);
  std::vector<std::string> ids;
  for (const auto& c : out) ids.push_back(c.backup_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "first", "other-group", "undated"}));
  EXPECT_EQ(identity_key(in[0].chat), "h:+1,+2");
  EXPECT_EQ(identity_key(in[3].chat), "g:g");
}

struct GroupConversationsOnFixture : ::testing::Test {
  test::Sandbox sandbox;
  test::TempDir tmp;
  Json tree;
  shell::HeadlessShell shell;
  app::App app{shell};
  app::Dispatcher dispatcher{app, app::command_table()};
  qv::test::CommandRunner commands{dispatcher};

  void SetUp() override { tree = test::generate_location_tree(sandbox, tmp.path()); }

  app::Answer call(const std::string& name, const Json& args) { return commands.call(name, args); }
  Json value(const std::string& name, const Json& args) { return commands.value(name, args); }

  const Json& device(const std::string& scenario) const {
    for (const auto& d : tree["devices"])
      if (d["scenario"] == scenario && d["location"] == "a") return d;
    return tree;
  }

  std::string snapshot_of(const std::string& udid) const {
    for (const auto& s : tree["snapshots"])
      if (s["udid"] == udid && s["location"] == "a") return s["id"];
    return "";
  }

  // The conversations of a device's expect file, as (guid of the representative, date).
  std::vector<std::pair<std::string, Json>> expected(const Json& dev,
                                                     const std::vector<Json>& wanted) {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& c : dev["expect"]["conversations"]) {
      for (const auto& ch : dev["expect"]["chats"]) {
        if (ch["id"] != c["representative"]) continue;
        for (const auto& w : wanted)
          if (ch["guid"] == w) out.emplace_back(ch["guid"], c["last_message_date_ms"]);
      }
    }
    return out;
  }
};

std::vector<std::pair<std::string, Json>> listed(const Json& result, const std::string& backup) {
  std::vector<std::pair<std::string, Json>> out;
  for (const auto& c : result["conversations"]) {
    EXPECT_EQ(c["backup_id"], backup);
    out.emplace_back(c["chat"]["guid"], c["chat"]["last_message_date_ms"]);
  }
  return out;
}

TEST_F(GroupConversationsOnFixture, LockedArchiveListedThenSearchedOnceRemembered) {
  const Json& modern = device("modern");
  const Json& locked = device("encrypted");
  std::string modern_archive = snapshot_of(modern["udid"]);
  std::string locked_archive = snapshot_of(locked["udid"]);
  ASSERT_FALSE(modern_archive.empty());
  ASSERT_FALSE(locked_archive.empty());

  EXPECT_EQ(value("group_conversations", {{"groupId", "none"}}),
            Json::parse(R"({"conversations":[],"locked":[]})"));

  std::string id = value("create_group", {{"name", "Family"}, {"color", "c"}})["id"];
  // Anna's one-to-one chats by handle, the named family chat by guid; the unnamed group chat
  // with Anna in it does not belong.
  value("assign_chat", {{"handles", {"+15551234567", "anna@example.com"}},
                        {"groupGuid", "iMessage;+;chat118263991457823991"},
                        {"groupId", id},
                        {"deviceUdid", locked["udid"]}});
  const std::vector<Json> wanted = {"iMessage;-;anna@example.com", "iMessage;+;chat118263991457823991",
                                    "iMessage;-;+15551234567"};

  Json first = value("group_conversations", {{"groupId", id}});
  EXPECT_EQ(listed(first, modern_archive), expected(modern, wanted));
  EXPECT_EQ(first["locked"], Json::parse(R"([{"backup_id":")" + locked_archive +
                                         R"(","name":")" + locked["device_name"].get<std::string>() +
                                         R"("}])"));

  // A group that names other devices does not list the locked archive.
  std::string other = value("create_group", {{"name", "Other"}, {"color", "c"}})["id"];
  value("assign_chat",
        {{"handles", {"+15550001111"}}, {"groupId", other}, {"deviceUdid", "elsewhere"}});
  EXPECT_EQ(value("group_conversations", {{"groupId", other}})["locked"], Json::array());

  // One password serves the live backup and its snapshots: the locked archive is searched, and
  // its copies (newer last messages) replace the older archive's.
  EXPECT_EQ(value("unlock_backup", {{"udid", locked["udid"]}, {"password", locked["password"]}}),
            Json(nullptr));
  Json second = value("group_conversations", {{"groupId", other}});
  EXPECT_EQ(listed(second, locked_archive), expected(locked, {"SMS;-;+15550001111"}));
  Json third = value("group_conversations", {{"groupId", id}});
  EXPECT_EQ(third["locked"], Json::array());
  EXPECT_EQ(listed(third, locked_archive), expected(locked, wanted));
}

}  // namespace
}  // namespace qv::groups
