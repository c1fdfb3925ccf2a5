/*
 * Runs small handlers through a command table and checks how a name and a JSON object become a
 * typed call and exactly one answer. The fixture's call method blocks until a command has answered
 * and the task pool is idle, while tests about timing or the calling window invoke the dispatcher
 * directly. Handlers record what happened in namespace-level variables, which outlive a single
 * test and so need a reset before they are counted. The last two tests leave the dispatcher aside
 * and exercise the pool and run_blocking by themselves.
 */
#include "app/dispatcher.h"

#include <barrier>
#include <future>

#include <gtest/gtest.h>

#include "shell_backends/headless/headless_shell.h"

namespace qv::app {
namespace {

// Atomic because the handlers that raise it are registered as Runs::Task and so run off the test's
// thread.
std::atomic<int> handler_runs{0};

// Echoes its arguments as an array, so a test can see which key landed in which parameter.
Result<Json> list_messages(const Context&, std::string udid, int64_t chat_id) {
  ++handler_runs;
  return Json::array({udid, chat_id});
}

Result<Json> estimate(const Context&, std::optional<int64_t> from, std::optional<int64_t> to) {
  ++handler_runs;
  return Json::array({from ? Json(*from) : Json(nullptr), to ? Json(*to) : Json(nullptr)});
}

Result<Unit> failing(const Context&) { return fail("That backup password is incorrect."); }

Result<Unit> throwing(const Context&) { throw std::runtime_error("boom"); }

// Shared by all runs of rendezvous and good for two arrivals at a time. The command must be
// invoked in pairs: a lone call would block its worker for good.
std::barrier<> meet(2);
Result<bool> rendezvous(const Context&) {
  meet.arrive_and_wait();  // only returns when a second invocation runs at the same time
  return true;
}

// Needs no lock as long as main_cmd runs on the thread that invokes it, which the test checks.
std::thread::id main_runs_on;
Result<Unit> on_main(const Context&) {
  main_runs_on = std::this_thread::get_id();
  return Unit{};
}

Result<std::string> calling_window(const Context& ctx) { return ctx.window; }

// A handler that needs nothing of the application takes only its arguments.
Result<int64_t> doubled(int64_t n) { return 2 * n; }

struct DispatcherTest : ::testing::Test {
  shell::HeadlessShell shell;
  App app{shell};
  // The names after Runs are the JSON keys for the handler's parameters, in parameter order and
  // without the Context. For list_messages, "udid" fills the string and "chatId" the int64_t.
  Dispatcher dispatcher{app,
                        {
                            command<list_messages>("list_messages", Runs::Task, "udid", "chatId"),
                            command<estimate>("estimate_summary", Runs::Task, "fromMs", "toMs"),
                            command<failing>("failing_cmd", Runs::Main),
                            command<throwing>("throwing_cmd", Runs::Task),
                            command<rendezvous>("rendezvous", Runs::Task),
                            command<on_main>("main_cmd", Runs::Main),
                            command<calling_window>("window_main", Runs::Main),
                            command<calling_window>("window_task", Runs::Task),
                            command<doubled>("doubled", Runs::Task, "n"),
                        }};

  // The args text must be valid JSON, since the parse result is dereferenced unchecked.
  Answer call(const std::string& name, const std::string& args) {
    std::promise<Answer> answered;
    int answers = 0;
    dispatcher.invoke(name, *json::parse_strict(args), [&](Answer a) {
      ++answers;
      answered.set_value(std::move(a));
    });
    Answer a = answered.get_future().get();
    // Waiting for idle before reading the count gives a stray second answer time to arrive. It
    // also ensures that no task still holds references to these locals when the method returns.
    app.tasks().wait_idle();
    EXPECT_EQ(answers, 1);
    return a;
  }
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Near misses: a missing last letter, another case, a trailing space and the empty name. None is
  // trimmed, folded or completed.
  for (const char* name : {"list_message", "List_messages", "list_messages ", "", "no_such"}) {
    Answer a = call(name, "{}");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), Json(std::string("Command ") + name + " not found"));
  }
}

TEST_F(DispatcherTest, ArgumentFailuresStopBeforeTheHandler) {
  struct Case {
    const char* args;
    const char* error;
  };
  // Nothing is converted to fit: the string "12" is not read as a number, 1.5 is not rounded, and
  // null doesn't stand in for a required string.
  const Case cases[] = {
      {R"({"udid":"u","chatId":"12"})",
       "invalid args `chatId` for command `list_messages`: invalid type: string \"12\", expected i64"},
      {R"({"chatId":1})",
       "invalid args `udid` for command `list_messages`: command list_messages missing required key udid"},
      {R"({"udid":null,"chatId":1})",
       "invalid args `udid` for command `list_messages`: invalid type: null, expected a string"},
      {R"({"udid":"u","chatId":1.5})",
       "invalid args `chatId` for command `list_messages`: invalid type: floating point `1.5`, expected i64"},
  };
  // Other tests raise this counter too, so it starts from zero here.
  handler_runs = 0;
  for (const auto& c : cases) {
    Answer a = call("list_messages", c.args);
    ASSERT_FALSE(a.ok()) << c.args;
    EXPECT_EQ(a.error(), Json(c.error));
  }
  EXPECT_EQ(handler_runs, 0);
}

TEST_F(DispatcherTest, ReadsArgumentsInOrderAndIgnoresExtraKeys) {
  // The keys come in reverse order, and the output still has udid first: the table decides the
  // order, not the JSON.
  Answer a = call("list_messages", R"({"chatId":7,"udid":"abc","extra":[1]})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(json::dump_compact(a.value()), R"(["abc",7])");
}

TEST_F(DispatcherTest, OptionalArgumentsTreatNullAndAbsenceAlike) {
  EXPECT_EQ(json::dump_compact(call("estimate_summary", "{}").value()), "[null,null]");
  EXPECT_EQ(json::dump_compact(call("estimate_summary", R"({"fromMs":null,"toMs":5})").value()),
            "[null,5]");
  // Leniency ends at null and absence. A value of the wrong type is still an error, even for an
  // optional argument.
  EXPECT_FALSE(call("estimate_summary", R"({"fromMs":"5"})").ok());
}

TEST_F(DispatcherTest, FailuresAndThrowsGiveOneAnswer) {
  EXPECT_EQ(call("failing_cmd", "{}").error(), Json("That backup password is incorrect."));
  Answer thrown = call("throwing_cmd", "{}");
  ASSERT_FALSE(thrown.ok());
  // The exception's own text must survive into the answer; the words around it are left open.
  EXPECT_NE(thrown.error().get<std::string>().find("boom"), std::string::npos);
}

TEST_F(DispatcherTest, TasksRunAtOnceAndMainCommandsRunBeforeDispatchReturns) {
  std::promise<Answer> first, second;
  // Invoked directly because call would wait for the first answer, which can't come until the
  // second invocation has met it at the barrier.
  dispatcher.invoke("rendezvous", Json::object(), [&](Answer a) { first.set_value(std::move(a)); });
  dispatcher.invoke("rendezvous", Json::object(), [&](Answer a) { second.set_value(std::move(a)); });
  EXPECT_TRUE(first.get_future().get().ok());
  EXPECT_TRUE(second.get_future().get().ok());

  bool answered = false;
  dispatcher.invoke("main_cmd", Json::object(), [&](Answer) { answered = true; });
  // Read without any waiting: a Runs::Main command has answered by the time invoke returns.
  EXPECT_TRUE(answered);
  EXPECT_EQ(main_runs_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, TheContextNamesTheCallingWindow) {
  EXPECT_EQ(call("window_main", "{}").value(), Json("main")) << "qv-dev and tests call as main";
  for (const char* name : {"window_main", "window_task"}) {
    std::promise<Answer> answered;
    // The last argument of invoke names the calling window. Both ways of running are tried, as the
    // name must also reach a handler on a pool thread.
    dispatcher.invoke(name, Json::object(), [&](Answer a) { answered.set_value(std::move(a)); },
                      "splashscreen");
    EXPECT_EQ(answered.get_future().get().value(), Json("splashscreen")) << name;
  }
  EXPECT_EQ(call("doubled", R"({"n":21})").value(), Json(42));
}

TEST(RunBlocking, PassesResultsAndTurnsThrowsIntoFailures) {
  ElasticPool pool(4, std::chrono::milliseconds(50));
  // A plain return value is wrapped in a Result, while the Result returned in the next case is
  // passed on without nesting.
  auto v = run_blocking(pool, [] { return 41 + 1; });
  EXPECT_EQ(*v, 42);
  auto r = run_blocking(pool, []() -> Result<int> { return fail("no"); });
  EXPECT_EQ(r.error(), "no");
  auto t = run_blocking(pool, []() -> int { throw std::runtime_error("bad"); });
  EXPECT_EQ(t.error(), "task panicked: bad");
}

// Two jobs handed to a pool whose one worker is idle both start at once: each waits to see the
// other running.
TEST(ElasticPoolTest, JobsSubmittedTogetherToAnIdleWorkerRunSideBySide) {
  // The long idle time keeps the first worker alive until the two jobs arrive.
  ElasticPool pool(8, std::chrono::seconds(30));
  pool.submit([] {});
  pool.wait_idle();  // one worker, idle
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  // The deadline makes a pool that runs the jobs one after the other fail instead of hang. There
  // the first job would see arrived at 1 for 5 s and give up, the second would raise it to 2 and
  // count itself, and met would end at 1 rather than 2.
  auto job = [&] {
    ++arrived;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (arrived.load() == 2) ++met;
  };
  pool.submit(job);
  pool.submit(job);
  pool.wait_idle();
  EXPECT_EQ(met.load(), 2);
}

}  // namespace
}  // namespace qv::app
