// The summary and saved-summary commands through the real dispatcher on a generated tree of
// locations, against the loopback stand-in of the summarisation service.
#include "app/commands.h"

#include <sys/stat.h>

#include <future>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "ai/prompts.h"
#include "ai/summaries.h"
#include "app/dispatcher.h"
#include "shell_backends/headless/headless_shell.h"
#include "support/command_runner.h"
#include "support/qv_dev_session.h"
#include "support/test_support.h"
#include "unit/ai/fake_service.h"

namespace qv::ai {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace qv::ai::test;
using qv::test::HttpRequest;
using qv::test::HttpServer;

// One application with its dispatcher, as one run of the program.
struct Program {
  // Guards events, which the shell's callback fills from running summaries while the test thread
  // may want to take them.
  std::mutex mutex;
  std::vector<Json> events;  // "ai-summary" payloads in the order sent
  // The callback uses mutex and events, so both must be declared before the shell: members are
  // destroyed in reverse order, and the shell has to go first. For the same reason app comes
  // before the dispatcher that is built on it, and the dispatcher before commands.
  shell::HeadlessShell shell{[this](std::string_view event, const Json& payload) {
    std::lock_guard lock(mutex);
    if (event == "ai-summary") events.push_back(payload);
  }};
  app::App app{shell};
  app::Dispatcher dispatcher{app, app::command_table()};
  qv::test::CommandRunner commands{dispatcher};

  app::Answer call(const std::string& name, const Json& args) { return commands.call(name, args); }
  Json value(const std::string& name, const Json& args) { return commands.value(name, args); }
  std::string error(const std::string& name, const Json& args) { return commands.error(name, args); }
  // The events of every run started so far, once the runs have ended.
  std::vector<Json> finished_events() {
    // The wait must come before the lock. A run that still has an event to send needs the mutex,
    // so waiting while holding it would never end.
    app.blocking().wait_idle();
    std::lock_guard lock(mutex);
    // Empties the list as it is returned, so a later call reports just the runs that followed.
    return std::exchange(events, {});
  }
};

struct AiCommands : ::testing::Test {
  qv::test::Sandbox sandbox;
  qv::test::TempDir tmp;
  Json tree;
  std::unique_ptr<HttpServer> server;
  // A test may assign another handler at any time before its request. The server's own handler
  // looks this member up for each request, so the server and its address stay the same.
  std::function<HttpReply(const HttpRequest&)> reply = [](const HttpRequest&) {
    return event_stream(anthropic_reply({"Sum", "mary"}));
  };

  void SetUp() override {
    tree = qv::test::generate_location_tree(sandbox, tmp.path());
    server = std::make_unique<HttpServer>([this](const HttpRequest& r) { return reply(r); });
    setenv("QUILLVAULT_AI_ORIGIN", server->url("/").c_str(), 1);
    setenv("QUILLVAULT_AI_KEY", "test-credential", 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so values left behind would reach the next
    // test and point it at a server that is gone.
    unsetenv("QUILLVAULT_AI_ORIGIN");
    unsetenv("QUILLVAULT_AI_KEY");
  }

  const Json& device(const std::string& scenario) const {
    // Returns a reference into tree, valid as long as the fixture. An unknown scenario throws,
    // which ends the test at once where a null value would give confusing failures later.
    for (const auto& d : tree["devices"])
      if (d["scenario"] == scenario && d["location"] == "a") return d;
    throw std::runtime_error("no device " + scenario);
  }
  fs::path folder_of(const Json& d) const {
    return fs::path(tree["locations"]["a"].get<std::string>()) / d["folder"].get<std::string>();
  }
  std::string snapshot_of(const std::string& udid) const {
    // Takes the first snapshot of the device at location "a", the location device() also picks
    // from, so that both belong to the same folder tree.
    for (const auto& s : tree["snapshots"])
      if (s["udid"] == udid && s["location"] == "a") return s["id"];
    throw std::runtime_error("no snapshot of " + udid);
  }
};

Json range_args(const std::string& udid, int64_t chat, Json from, Json to) {
  // A null end leaves the range open on that side; null for both means the whole conversation,
  // including messages without a date.
  return Json{{"udid", udid}, {"chatId", chat}, {"fromMs", from}, {"toMs", to}};
}

std::vector<std::string> event_texts(const std::vector<Json>& events, const std::string& udid,
                                     int64_t chat) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    EXPECT_EQ(e["udid"], udid);
    EXPECT_EQ(e["chat_id"], chat);
    // The kind of event is read from the third member, so the order of the payload counts: udid
    // and chat_id have to come before delta, done or error. Text is appended as it is and other
    // values are dumped, so a true under "done" becomes "done:true".
    auto it = std::next(e.begin(), 2);
    out.push_back(it.key() + ":" + (it->is_string() ? it->get<std::string>() : it->dump()));
  }
  return out;
}

TEST_F(AiCommands, SummaryStreamsAndTheEstimateMeasuresTheTranscriptSent) {
  Program program;
  const std::string udid = device("modern")["udid"];
  const int64_t chat = device("modern")["expect"]["conversations"][0]["representative"];
  Json messages = program.value("list_messages", Json{{"udid", udid}, {"chatId", chat}});
  ASSERT_GT(messages.size(), 1u);

  Json estimate = program.value("estimate_summary", range_args(udid, chat, nullptr, nullptr));
  // The command answers null; the summary itself arrives through events, which is why the test
  // collects them after the runs have ended.
  EXPECT_TRUE(program.value("summarize_conversation", range_args(udid, chat, nullptr, nullptr)).is_null());
  EXPECT_EQ(event_texts(program.finished_events(), udid, chat),
            (std::vector<std::string>{"delta:Sum", "delta:mary", "done:true"}));

  ASSERT_EQ(server->received().size(), 1u);
  const HttpRequest request = server->received()[0];
  EXPECT_EQ(request.target, "/ai/v1/messages");
  // The line ends on both sides make this match one complete header, not a part of a longer one.
  EXPECT_NE(request.head.find("\r\nx-api-key: test-credential\r\n"), std::string::npos);
  auto body = json::parse_strict(request.body);
  ASSERT_TRUE(body.ok());
  std::string user = (*body)["messages"][0]["content"];
  // Marks where the transcript starts in the user message. What lies between this text and
  // kBriefSuffix is the conversation as it was sent, and it is compared with the estimate below.
  const std::string head = "\nSummarize this conversation at a high level.\n\nTranscript:\n";
  ASSERT_TRUE(user.starts_with("Context: ")) << user;
  ASSERT_TRUE(user.ends_with(kBriefSuffix));
  std::string transcript = user.substr(user.find(head) + head.size());
  transcript.resize(transcript.size() - kBriefSuffix.size());

  // The expected dates are worked out from the message list itself. Messages without a date are
  // passed over, and the optionals stay empty if none has one, which the assertion after the loop
  // catches.
  std::optional<int64_t> first, last;
  for (const auto& m : messages) {
    if (m["date_ms"].is_null()) continue;
    int64_t d = m["date_ms"];
    first = std::min(first.value_or(d), d);
    last = std::max(last.value_or(d), d);
  }
  ASSERT_TRUE(first && last);
  // The expected chars is one more than the length of the transcript cut out above, so a change in
  // how either text ends shows up here.
  EXPECT_EQ(estimate, (Json{{"messages", messages.size()}, {"chars", transcript.size() + 1},
                            {"first_ms", *first}, {"last_ms", *last}}));

  // Both ends are inclusive; a range that holds nothing keeps the whole conversation's dates.
  std::size_t at_first = 0;
  // Several messages can share the earliest time, so they are counted instead of assuming one. A
  // null date does not equal a number and is left out.
  for (const auto& m : messages) at_first += m["date_ms"] == *first;
  Json edge = program.value("estimate_summary", range_args(udid, chat, *first, *first));
  EXPECT_EQ(edge["messages"], at_first);
  // An upper end equal to the last date must still include that message. The full count also
  // relies on this conversation having no undated messages, as any range leaves those out.
  EXPECT_EQ(program.value("estimate_summary", range_args(udid, chat, nullptr, *last))["messages"],
            messages.size());
  // One millisecond past the last message is the nearest start that excludes them all.
  EXPECT_EQ(program.value("estimate_summary", range_args(udid, chat, *last + 1, nullptr)),
            (Json{{"messages", 0}, {"chars", 0}, {"first_ms", *first}, {"last_ms", *last}}));

  // Nothing in range: the run answers with the fixed sentence, without asking the service.
  program.value("summarize_conversation", range_args(udid, chat, *last + 1, nullptr));
  EXPECT_EQ(event_texts(program.finished_events(), udid, chat),
            (std::vector<std::string>{"delta:There are no messages to summarize.", "done:true"}));
  // The count is still one, from the first summary, so the empty range caused no request.
  EXPECT_EQ(server->received().size(), 1u);

  EXPECT_EQ(program.value("ai_engine_status", Json::object()),
            (Json{{"usable", true}, {"effective", "cloud"}, {"provider_label", "Google Gemini"},
                  {"needs_consent", true}}));
  // Without a credential nothing can be asked of the service.
  unsetenv("QUILLVAULT_AI_KEY");
  // The same program notices the missing key, so it is looked up for each status call and not
  // remembered from the start.
  EXPECT_EQ(program.value("ai_engine_status", Json::object())["usable"], false);
}

TEST_F(AiCommands, UndatedMessagesCountOnlyWithoutARange) {
  Program program;
  const Json& modern = device("modern");
  const std::string udid = modern["udid"];
  // The chats of the messages the generator stored without a date.
  std::set<int64_t> chats;
  // A set keeps a conversation from being tested twice when it holds several undated messages.
  // Messages that belong to no chat cannot be reached through a conversation and are skipped.
  for (const auto& m : modern["expect"]["messages"])
    if (m["date_ms"].is_null() && !m["chats"].empty()) chats.insert(m["chats"][0].get<int64_t>());
  // Without this check an empty set would let the loop below pass without testing anything.
  ASSERT_FALSE(chats.empty()) << "the fixture holds no undated message in a chat";
  for (int64_t chat : chats) {
    SCOPED_TRACE("chat " + std::to_string(chat));
    Json messages = program.value("list_messages", Json{{"udid", udid}, {"chatId", chat}});
    std::size_t dated = 0;
    for (const auto& m : messages) dated += !m["date_ms"].is_null();
    ASSERT_LT(dated, messages.size());
    Json all = program.value("estimate_summary", range_args(udid, chat, nullptr, nullptr));
    // INT64_MAX shuts out no dated message, so the difference between the two estimates comes from
    // the undated ones alone. With five messages of which one is undated, the open request counts
    // 5 and this one 4.
    Json capped = program.value("estimate_summary", range_args(udid, chat, nullptr, INT64_MAX));
    EXPECT_EQ(all["messages"], messages.size());
    EXPECT_EQ(capped["messages"], dated);
  }
}

TEST_F(AiCommands, BrokenStreamEndsInAnErrorAndALockedBackupSendsNothing) {
  Program program;
  const std::string udid = device("modern")["udid"];
  const int64_t chat = device("modern")["expect"]["conversations"][0]["representative"];
  reply = [](const HttpRequest&) {
    auto events = anthropic_reply({"Half a sum"});
    // Keeps the three opening events and the single piece of text.
    events.resize(4);  // the connection ends before message_stop
    return event_stream(events);
  };
  program.value("summarize_conversation", range_args(udid, chat, nullptr, nullptr));
  // The piece already sent is not taken back; the run closes with an error event in place of
  // "done".
  EXPECT_EQ(event_texts(program.finished_events(), udid, chat),
            (std::vector<std::string>{"delta:Half a sum", "error:cloudUnreachable"}));

  const std::string locked = device("encrypted")["udid"];
  for (const char* command : {"summarize_conversation", "estimate_summary"}) {
    // Both commands refuse straight away with the lock error, so the chat id 1 need not exist in
    // this backup.
    EXPECT_EQ(program.error(command, range_args(locked, 1, nullptr, nullptr)), "__QV_ENCRYPTED_LOCKED__");
  }
  // The earlier call emptied the list, so anything found here would have come from the refused
  // commands. The one request counted below is that of the broken stream.
  EXPECT_TRUE(program.finished_events().empty());
  EXPECT_EQ(server->received().size(), 1u);
}

TEST_F(AiCommands, ANewSummaryStopsTheOneStillRunning) {
  Program program;
  const std::string udid = device("modern")["udid"];
  const int64_t first = device("modern")["expect"]["conversations"][0]["representative"];
  const int64_t second = device("modern")["expect"]["conversations"][1]["representative"];
  // The first request to arrive is answered only once the second summary has started.
  std::promise<void> second_started;
  // Both summaries may reach the handler, possibly on different threads. A shared future lets each
  // of them wait on the same signal, and it stays ready once set.
  std::shared_future<void> started = second_started.get_future().share();
  reply = [&](const HttpRequest&) {
    started.wait();
    return event_stream(anthropic_reply({"summary"}));
  };
  program.value("summarize_conversation", range_args(udid, first, nullptr, nullptr));
  // Starting the second run makes the first one outdated while its answer is still held back.
  program.value("summarize_conversation", range_args(udid, second, nullptr, nullptr));
  // Releases the handler. It must happen before finished_events, which waits for all runs and
  // would otherwise wait forever for replies that are being held.
  second_started.set_value();
  // event_texts checks the chat id of every event, so this also proves that the stopped run sent
  // nothing under its own id, not even an error or a "done".
  EXPECT_EQ(event_texts(program.finished_events(), udid, second),
            (std::vector<std::string>{"delta:summary", "done:true"}));
}

Json summary(int64_t chat, const std::string& text) {
  // All five members are filled in and the time is fixed, so saved records can be compared whole
  // and byte for byte.
  return Json{{"chat_id", chat}, {"text", text}, {"engine_label", "Google Gemini"},
              {"cloud", true}, {"generated_at", 1718000000000}};
}

Json save_args(const std::string& id, Json s) { return Json{{"id", id}, {"summary", std::move(s)}}; }
Json delete_args(const std::string& id, int64_t chat) { return Json{{"id", id}, {"chatId", chat}}; }

ino_t inode(const fs::path& p) {
  struct stat st{};
  // Tells a replaced file from an untouched one: a new file renamed over the old one has another
  // inode even when the bytes are equal. A missing file gives 0.
  return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(AiCommands, SavedSummariesOfPlainBackupsAndSnapshots) {
  const Json& modern = device("modern");
  const std::string udid = modern["udid"];
  const std::string snapshot = snapshot_of(udid);
  const fs::path file = folder_of(modern) / kPlainSummariesFile;
  Program program;
  // Saving chat 1 again replaces its record and moves it to the end. The list goes from "one" to
  // "one", "two" and then to "two", "one again".
  for (const auto& [chat, text] : std::vector<std::pair<int, std::string>>{{1, "one"}, {2, "two"}, {1, "one again"}}) {
    EXPECT_TRUE(program.value("save_ai_summary", save_args(udid, summary(chat, text))).is_null());
  }
  // A snapshot's id selects a list of its own; the loads below show that neither list leaks into
  // the other.
  program.value("save_ai_summary", save_args(snapshot, summary(9, "of the snapshot")));
  EXPECT_EQ(program.value("load_ai_summaries", Json{{"id", udid}}),
            (Json::array({summary(2, "two"), summary(1, "one again")})));
  EXPECT_EQ(program.value("load_ai_summaries", Json{{"id", snapshot}}), Json::array({summary(9, "of the snapshot")}));
  EXPECT_EQ(qv::test::read_file(file), json::dump_compact(Json::array({summary(2, "two"), summary(1, "one again")})));
  EXPECT_FALSE(fs::exists(folder_of(modern) / kSealedSummariesFile));

  // Deleting what is not there leaves the file as it was.
  const ino_t before = inode(file);
  EXPECT_TRUE(program.value("delete_ai_summary", delete_args(udid, 77)).is_null());
  EXPECT_EQ(inode(file), before);

  // Several records of one conversation go at once; the last one takes the file with it.
  qv::test::write_file(file, json::dump_compact(Json::array({summary(5, "a"), summary(6, "b"), summary(5, "c")})));
  program.value("delete_ai_summary", delete_args(udid, 5));
  EXPECT_EQ(program.value("load_ai_summaries", Json{{"id", udid}}), Json::array({summary(6, "b")}));
  program.value("delete_ai_summary", delete_args(udid, 6));
  EXPECT_FALSE(fs::exists(file));
  // With the file already gone, deleting again must succeed and must not create an empty file.
  program.value("delete_ai_summary", delete_args(udid, 6));
  EXPECT_FALSE(fs::exists(file));

  Json incomplete = summary(3, "x");
  incomplete.erase("cloud");
  EXPECT_EQ(program.error("save_ai_summary", save_args(udid, incomplete)),
            "invalid args `summary` for command `save_ai_summary`: missing field `cloud`");
  // An unknown id is refused with the same error as in list_chats, so the expected text is taken
  // from that command. Loading, by contrast, gives an empty list for it.
  EXPECT_EQ(program.error("save_ai_summary", save_args("no-such-device", summary(1, "x"))),
            program.error("list_chats", Json{{"udid", "no-such-device"}}));
  EXPECT_EQ(program.value("load_ai_summaries", Json{{"id", "no-such-device"}}), Json::array());
}

TEST_F(AiCommands, SummaryOfAnEncryptedBackupIsUnreadableWithoutItsKeys) {
  const Json& encrypted = device("encrypted");
  const std::string udid = encrypted["udid"];
  const fs::path folder = folder_of(encrypted);
  const Json unlock{{"udid", udid}, {"password", encrypted["password"]}};
  {
    // The unlocked keys live in this program, so closing the block is what locks the backup again
    // for the next one.
    Program program;
    EXPECT_EQ(program.error("save_ai_summary", save_args(udid, summary(1, "secret plans"))),
              "__QV_ENCRYPTED_LOCKED__");
    // While locked, loading gives an empty list and no error, although saving is refused.
    EXPECT_EQ(program.value("load_ai_summaries", Json{{"id", udid}}), Json::array());
    program.value("unlock_backup", unlock);
    program.value("save_ai_summary", save_args(udid, summary(1, "secret plans")));
    EXPECT_EQ(program.value("load_ai_summaries", Json{{"id", udid}}), Json::array({summary(1, "secret plans")}));
  }
  EXPECT_FALSE(fs::exists(folder / kPlainSummariesFile));
  const std::string sealed = qv::test::read_file(folder / kSealedSummariesFile);
  // Sealing adds exactly 28 bytes to the compact JSON, so the length can be worked out from the
  // plain list. The search below checks that no plain word of the summary can be found in the
  // file.
  EXPECT_EQ(sealed.size(), json::dump_compact(Json::array({summary(1, "secret plans")})).size() + 28);
  EXPECT_EQ(sealed.find("secret"), std::string::npos);
  {
    // A new run of the program holds no keys: nothing reads, nothing changes.
    Program program;
    EXPECT_EQ(program.value("load_ai_summaries", Json{{"id", udid}}), Json::array());
    EXPECT_EQ(program.error("delete_ai_summary", delete_args(udid, 1)), "__QV_ENCRYPTED_LOCKED__");
    // The refused delete must leave the sealed file byte for byte as it was, or the summary could
    // not be read after the next unlock.
    EXPECT_EQ(qv::test::read_file(folder / kSealedSummariesFile), sealed);
    // The password gives the same summary key again.
    program.value("unlock_backup", unlock);
    EXPECT_EQ(program.value("load_ai_summaries", Json{{"id", udid}}), Json::array({summary(1, "secret plans")}));
  }
}

}  // namespace
}  // namespace qv::ai
