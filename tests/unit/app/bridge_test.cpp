// The page bridge: envelopes, the capability, listeners, dialogs and the opener.
#include "app/bridge.h"

#include <gtest/gtest.h>

#include "app/commands.h"
#include "shell_backends/headless/headless_shell.h"

namespace qv::app {
namespace {

using json::Json;

// Both bridges share one shell, dispatcher and config and differ just in the window label passed
// last. When the same request gets a different answer from main and splash, the label is the
// cause.
class BridgeTest : public ::testing::Test {
 protected:
  // Sends one request and blocks until its envelope is in. The callback doesn't write answer
  // itself: it posts the write through run_on_main, so that a command answering from a pool thread
  // doesn't touch the local while run_until looks at it. The shared_ptr lets the posted lambda be
  // copied without copying the tree.
  Json call(Bridge& b, const std::string& cmd, Json args = Json::object()) {
    std::optional<Json> answer;
    b.handle(Json{{"cmd", cmd}, {"args", std::move(args)}}, [&](Envelope e) {
      auto shared = std::make_shared<Json>(std::move(e).tree());
      shell.run_on_main([&answer, shared] { answer = *shared; });
    });
    shell.run_until([&] { return answer.has_value(); });
    return *answer;
  }
  static Json ok(Json v) { return Json{{"ok", true}, {"value", std::move(v)}}; }
  static Json err(Json e) { return Json{{"ok", false}, {"error", std::move(e)}}; }

  // Declaration order matters: the app is built on the shell, the dispatcher on the app, and the
  // bridges on all of these. Members are destroyed in reverse, so the bridges go first.
  shell::HeadlessShell shell;
  app::App app{shell};
  app::Dispatcher dispatcher{app, app::command_table()};
  AppConfig config = build_app_config().value();
  Bridge main{shell, dispatcher, config, "main"};
  Bridge splash{shell, dispatcher, config, "splashscreen"};
};

TEST_F(BridgeTest, CommandsAnswerEnvelopes) {
  EXPECT_EQ(call(main, "app_info"), ok(Json{{"name", "Quillvault"}, {"version", "1.1.0"}}));
  EXPECT_EQ(call(main, "list_chatS"), err("Command list_chatS not found"));
  // A cmd that is not a string is answered before handle returns. The test relies on that by
  // reading bad at once, without run_until.
  std::optional<Json> bad;
  main.handle(Json{{"cmd", 5}}, [&](Envelope e) { bad = std::move(e).tree(); });
  ASSERT_TRUE(bad);
  EXPECT_FALSE((*bad)["ok"].get<bool>());
}

TEST_F(BridgeTest, ShellFunctionsFollowTheCapability) {
  EXPECT_EQ(call(main, "plugin:app|version"), ok("1.1.0"));
  // The same function with the same arguments is refused for splash here and accepted for main two
  // lines on.
  EXPECT_EQ(call(splash, "plugin:dialog|message", {{"message", "hi"}}),
            err("Command plugin:dialog|message not allowed by ACL"));
  EXPECT_EQ(call(main, "plugin:dialog|message", {{"message", "hi"}}), ok(nullptr));
  // Being window main is not enough: the function must be granted too.
  EXPECT_EQ(call(main, "plugin:updater|check"),
            err("Command plugin:updater|check not allowed by ACL"));
  // Arguments are looked at once the function is allowed, so a missing key gives an argument error
  // and not the ACL text.
  EXPECT_EQ(call(main, "plugin:dialog|message", Json::object()),
            err("invalid args `message` for command `plugin:dialog|message`: command "
                "plugin:dialog|message missing required key message"));
}

TEST_F(BridgeTest, ListenersDecideWhichEventsThePageGets) {
  EXPECT_FALSE(main.listens("backup-progress"));
  Json a = call(main, "plugin:event|listen", {{"event", "backup-progress"}});
  Json b = call(main, "plugin:event|listen", {{"event", "backup-progress"}});
  ASSERT_TRUE(a["ok"].get<bool>());
  // Two listeners for one event get different ids, so that one can be removed without the other.
  EXPECT_NE(a["value"], b["value"]);
  EXPECT_TRUE(main.listens("backup-progress"));
  EXPECT_FALSE(main.listens("backup-note"));
  call(main, "plugin:event|unlisten", {{"event", "backup-progress"}, {"id", a["value"]}});
  // Removing a leaves b registered, so the page still gets the event. It stops with the last
  // listener.
  EXPECT_TRUE(main.listens("backup-progress"));
  call(main, "plugin:event|unlisten", {{"event", "backup-progress"}, {"id", b["value"]}});
  EXPECT_FALSE(main.listens("backup-progress"));
}

TEST_F(BridgeTest, DialogsAnswerWithTheUsersChoice) {
  // Queued answers are used up first in, first out: true and false go to the two confirms, the
  // path to open and the null to save.
  shell.queue_dialog_answer(true);
  shell.queue_dialog_answer(false);
  shell.queue_dialog_answer("/home/u/Archives");
  shell.queue_dialog_answer(nullptr);
  Json confirm{{"message", "Delete?"}, {"okLabel", "Delete"}};
  EXPECT_EQ(call(main, "plugin:dialog|confirm", confirm), ok(true));
  EXPECT_EQ(call(main, "plugin:dialog|confirm", confirm), ok(false));
  EXPECT_EQ(call(main, "plugin:dialog|open", {{"directory", true}}), ok("/home/u/Archives"));
  EXPECT_EQ(call(main, "plugin:dialog|save",
                 {{"defaultPath", "chat.pdf"},
                  {"filters", Json::array({{{"name", "PDF"}, {"extensions", {"pdf"}}}})}}),
            ok(nullptr));
  // By now the queue is empty, and none is needed: filters must not be a string, so the call fails
  // on its arguments.
  EXPECT_FALSE(call(main, "plugin:dialog|save", {{"filters", "pdf"}})["ok"].get<bool>());
}

TEST_F(BridgeTest, TheOpenDialogGetsThePagesTitle) {
  call(main, "plugin:dialog|open",
       {{"directory", true}, {"title", "Choose a folder to export into"}});
  // A null title counts as no title, which the log shows as "open " with nothing after the space.
  call(main, "plugin:dialog|open", {{"directory", true}, {"title", nullptr}});
  EXPECT_EQ(call(main, "plugin:dialog|open", {{"title", 7}}),
            err("invalid args `title` for command `plugin:dialog|open`: invalid type: integer `7`, "
                "expected a string"));
  // Three calls but two entries: the one with the title 7 was refused before it reached the shell.
  EXPECT_EQ(shell.dialog_log(),
            (std::vector<std::string>{"open Choose a folder to export into", "open "}));
}

TEST_F(BridgeTest, TheOpenerTakesOnlyUrlsInItsScope) {
  EXPECT_EQ(call(main, "plugin:opener|open_url", {{"url", "https://example.org/"}}), ok(nullptr));
  EXPECT_EQ(call(main, "plugin:opener|open_url", {{"url", "mailto:a@b.c"}}), ok(nullptr));
  EXPECT_EQ(call(main, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            err("Not allowed to open url file:///etc/passwd"));
  // The refused file URL must not show up here. An error envelope alone wouldn't prove that the
  // shell was never asked to open it.
  EXPECT_EQ(shell.opener_log(),
            (std::vector<std::string>{"open_url https://example.org/", "open_url mailto:a@b.c"}));
}

TEST_F(BridgeTest, EnvelopeKeepsAFailureRecordIntact) {
  Json backup_error{{"kind", "locked"}, {"message", "Unlock the device"}, {"retryable", true}};
  // A structured error stays an object inside the envelope, so the page can read kind and
  // retryable; it is not flattened into text.
  EXPECT_EQ(envelope(app::Answer(fail(backup_error))), err(backup_error));
  // Compared as text to pin that a null result still writes its value key.
  EXPECT_EQ(json::dump_compact(envelope(app::Answer(Json(nullptr)))),
            R"({"ok":true,"value":null})");
}

}  // namespace
}  // namespace qv::app
