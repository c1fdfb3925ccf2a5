// Summarising runs against the loopback stand-in: chunking and splitting on their own, then
// scripted runs whose events are compared in order (parts n of m, merges, the request limit,
// cancellation, failures).
#include "ai/run.h"

#include <gtest/gtest.h>

#include "unit/ai/fake_service.h"

namespace qv::ai {
namespace {

using namespace qv::ai::test;
using qv::test::HttpRequest;
using qv::test::HttpServer;

TEST(RunChunks, BudgetAndCharacterBoundaries) {
  EXPECT_EQ(chunk_lines({std::string(10, 'a'), std::string(9, 'b')}, 20),
            (std::vector<std::string>{std::string(10, 'a') + "\n" + std::string(9, 'b')}));
  EXPECT_EQ(chunk_lines({std::string(10, 'a'), std::string(10, 'b')}, 20).size(), 2u);
  EXPECT_EQ(chunk_lines({std::string(30, 'a')}, 20), (std::vector<std::string>{std::string(20, 'a')}));
  // "é" is two bytes: a cut never ends inside it.
  EXPECT_EQ(chunk_lines({"abc\xC3\xA9"}, 4), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(request_budget({"cloud", "anthropic", "", ""}), 230000u);
  EXPECT_EQ(request_budget({"cloud", "openai", "", ""}), 24000u);
}

TEST(RunChunks, SplitAtTheLastLineFeedBeforeTheMiddle) {
  EXPECT_EQ(split_part("aaaa\nbb\ncccccccccc"), (std::pair<std::string, std::string>{"aaaa\nbb", "cccccccccc"}));
  EXPECT_EQ(split_part("abcdefgh"), (std::pair<std::string, std::string>{"abcd", "efgh"}));
  EXPECT_EQ(split_part("abcd \n\n efgh"), (std::pair<std::string, std::string>{"abcd ", "efgh"}));
  auto [head, tail] = split_part("a\xC3\xA9" "b");  // the middle falls inside "é"
  EXPECT_EQ(head + tail, "a\xC3\xA9" "b");
}

// The user message of a recorded chat-completions request.
std::string user_message(const HttpRequest& r) {
  auto body = nlohmann::ordered_json::parse(r.body);
  return body["messages"][1]["content"].get<std::string>();
}

// A run of the chat-completions engine (budget 24,000) against `server`; its events, in order.
struct ScriptedRun {
  AiControl control;
  AiControl* shared = nullptr;  // another run's counter, for a run that supersedes it
  std::vector<json::Json> events;
  std::function<void(const json::Json&)> on_event;
  std::function<void()> on_start;  // once the run has its generation, before its first step

  void go(const HttpServer& server, const std::vector<std::string>& lines) {
    AiControl& counter = shared ? *shared : control;
    RunCtx ctx;
    ctx.emit = [this](const json::Json& e) {
      events.push_back(e);
      if (on_event) on_event(e);
    };
    ctx.engine = Engine{{"cloud", "openai", server.url("/"), "m"}, "k"};
    ctx.udid = "UDID1";
    ctx.control = &counter;
    ctx.generation = counter.next();
    ctx.chat_id = 7;
    if (on_start) on_start();
    run_map_reduce(ctx, lines, "Context: line.");
  }
  // Each event as "member:value" of its one optional member.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      EXPECT_EQ(e["udid"], "UDID1");
      EXPECT_EQ(e["chat_id"], 7);
      EXPECT_EQ(e.size(), 3u);
      auto it = e.begin();
      ++it;
      ++it;
      out.push_back(it.key() + ":" + (it->is_string() ? it->get<std::string>() : it->dump()));
    }
    return out;
  }
};

bool is_part(const std::string& m) { return m.starts_with("This is one part"); }
bool is_merge(const std::string& m) { return m.starts_with("These are notes"); }

TEST(RunEvents, EmptyTranscriptAndSinglePass) {
  HttpServer server([](const HttpRequest&) { return event_stream(chat_reply({"Sum", "mary"})); });
  ScriptedRun empty;
  empty.go(server, {});
  EXPECT_EQ(empty.summary(), (std::vector<std::string>{"delta:There are no messages to summarize.", "done:true"}));
  EXPECT_TRUE(server.received().empty());

  ScriptedRun single;
  single.go(server, {"[Day]", "Me (): hi"});
  EXPECT_EQ(single.summary(), (std::vector<std::string>{"delta:Sum", "delta:mary", "done:true"}));
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(user_message(server.received()[0]),
            "Context: line.\nSummarize this conversation at a high level.\n\nTranscript:\n[Day]\nMe (): hi" +
                std::string(kBriefSuffix));
}

TEST(RunEvents, RefusedPartIsSplitAndKeepsItsNumber) {
  // Three chunks; the second (5,000 bytes) is refused whole and its halves are answered.
  std::vector<std::string> lines = {std::string(24000, 'a')};
  for (int i = 0; i < 5; ++i) lines.push_back(std::string(999, 'b'));
  lines.push_back(std::string(20000, 'c'));
  std::vector<std::string> finals;
  HttpServer server([&](const HttpRequest& r) {
    std::string m = user_message(r);
    if (is_part(m) && m.find("bbb") != std::string::npos && m.size() > 4000) {
      return error_reply(400, "application/json", R"({"error":{"message":"maximum context length exceeded"}})");
    }
    if (!is_part(m)) finals.push_back(m);
    return event_stream(chat_reply({is_part(m) ? "- note" : "Final"}));
  });
  ScriptedRun run;
  run.go(server, lines);
  EXPECT_EQ(run.summary(), (std::vector<std::string>{
                               "progress:Summarizing part 1 of 3\u2026", "progress:Summarizing part 2 of 3\u2026",
                               "progress:Summarizing part 2 of 4\u2026", "progress:Summarizing part 3 of 4\u2026",
                               "progress:Summarizing part 4 of 4\u2026", "delta:Final", "done:true"}));
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0], "Context: line.\nThese are chronological notes from that conversation. Summarize it at a "
                       "high level.\n\n- note\n\n---\n\n- note\n\n---\n\n- note\n\n---\n\n- note" +
                           std::string(kBriefLongSuffix));
}

TEST(RunEvents, SmallRefusedPartEndsTheRun) {
  HttpServer server([](const HttpRequest&) {
    return error_reply(400, "application/json", R"({"error":{"message":"prompt is too long"}})");
  });
  ScriptedRun run;
  run.go(server, {std::string(24000, 'a'), std::string(1100, 'b')});
  EXPECT_EQ(run.summary().back(), "error:contextTooLong");
  // Part 1 is halved from 24,000 bytes until its head of 750 bytes is refused too.
  EXPECT_EQ(run.summary().size(), 7u);
  EXPECT_EQ(run.summary()[5], "progress:Summarizing part 1 of 7\u2026");
}

TEST(RunEvents, RequestLimitEndsTheMapStep) {
  int requests = 0;
  HttpServer server(
      [&](const HttpRequest& r) {
        ++requests;
        if (user_message(r).size() > 1500) {
          return error_reply(400, "application/json", R"({"error":{"message":"too long"}})");
        }
        return event_stream(chat_reply({"- n"}));
      },
      "127.0.0.1", 64);
  std::vector<std::string> lines(480, std::string(99, 'x'));  // two chunks of 24,000 bytes
  ScriptedRun run;
  run.go(server, lines);
  EXPECT_EQ(requests, 48);
  EXPECT_EQ(run.summary().back(), "error:failed");
  EXPECT_EQ(run.events.size(), 49u);  // 48 progress events, then the error
}

TEST(RunEvents, MergesInGroupsOfFive) {
  for (int parts : {7, 6}) {
    int merges = 0;
    HttpServer server(
        [&](const HttpRequest& r) {
          std::string m = user_message(r);
          if (is_merge(m)) ++merges;
          std::string reply = is_part(m) ? std::string(5000, 'n') : is_merge(m) ? "- merged" : "Done";
          return event_stream(chat_reply({reply}));
        },
        "127.0.0.1", 32);
    ScriptedRun run;
    run.go(server, std::vector<std::string>(parts, std::string(24000, 'x')));
    auto events = run.summary();
    EXPECT_EQ(merges, parts == 7 ? 2 : 1);
    EXPECT_EQ(events[parts], "progress:Combining part summaries\u2026");
    EXPECT_EQ(std::vector<std::string>(events.begin() + parts + 1, events.end()),
              (std::vector<std::string>{"delta:Done", "done:true"}));
  }
}

TEST(RunEvents, NothingAfterCancelAndFailuresWithoutDone) {
  HttpServer server([](const HttpRequest&) { return event_stream(chat_reply({"- n"})); });
  ScriptedRun cancelled;
  cancelled.on_event = [&](const json::Json& e) {
    if (e.value("progress", "") == "Summarizing part 2 of 3\u2026") cancelled.control.next();
  };
  cancelled.go(server, std::vector<std::string>(3, std::string(24000, 'x')));
  EXPECT_EQ(cancelled.summary(), (std::vector<std::string>{"progress:Summarizing part 1 of 3\u2026",
                                                           "progress:Summarizing part 2 of 3\u2026"}));

  auto broken = chat_reply({"Half a"});
  broken.pop_back();
  broken.pop_back();
  HttpServer failing([&](const HttpRequest&) { return event_stream(broken); });
  ScriptedRun run;
  run.go(failing, {"Me (): hi"});
  EXPECT_EQ(run.summary(), (std::vector<std::string>{"delta:Half a", "error:cloudUnreachable"}));
}

// Cancel, or a newer summary run to its end, before the map step reaches its first part (the run
// waited for a thread), or while part 2 of 3 is with the service, answered or refused as too
// long: nothing more is asked for (neither the later parts nor the halves of part 2) and no
// progress follows. The run stops without an event of its own.
TEST(RunEvents, AMapStepStopsAtTheGenerationThatMoved) {
  enum class When { BeforeTheFirstPart, WhilePartTwoIsAnswered, WhilePartTwoIsRefused };
  for (When when :
       {When::BeforeTheFirstPart, When::WhilePartTwoIsAnswered, When::WhilePartTwoIsRefused}) {
    for (bool newer : {false, true}) {
      const char* moment = when == When::BeforeTheFirstPart       ? "before part 1"
                           : when == When::WhilePartTwoIsAnswered ? "part 2 answered"
                                                                  : "part 2 refused";
      SCOPED_TRACE(std::string(moment) + (newer ? ", newer run" : ", cancel"));
      ScriptedRun old_run;
      ScriptedRun newer_run;
      newer_run.shared = &old_run.control;
      HttpServer newer_server([](const HttpRequest&) { return event_stream(chat_reply({"New"})); });
      auto move_on = [&] {
        if (newer) {
          newer_run.go(newer_server, {"Me (): hi"});
        } else {
          old_run.control.next();
        }
      };
      if (when == When::BeforeTheFirstPart) old_run.on_start = move_on;
      std::vector<std::string> received;
      {
        HttpServer server([&](const HttpRequest& r) {
          bool part_two = user_message(r).find("bbbb") != std::string::npos;
          if (!part_two || when == When::BeforeTheFirstPart)
            return event_stream(chat_reply({"- n"}));
          move_on();
          if (when == When::WhilePartTwoIsRefused) {
            return error_reply(400, "application/json",
                               R"({"error":{"message":"maximum context length exceeded"}})");
          }
          return event_stream(chat_reply({"- n"}));
        });
        old_run.go(server,
                   {std::string(24000, 'a'), std::string(24000, 'b'), std::string(24000, 'c')});
        for (const auto& r : server.received()) {
          std::string m = user_message(r);
          received.push_back(m.substr(m.find("\n\n") + 2, 4) +
                             (m.size() > 24000 ? " whole" : " half"));
        }
      }  // the server's end waits for its handler, and so for a newer run started there

      std::vector<std::string> progress, asked;
      if (when != When::BeforeTheFirstPart) {
        progress = {"progress:Summarizing part 1 of 3\u2026",
                    "progress:Summarizing part 2 of 3\u2026"};
        asked = {"aaaa whole", "bbbb whole"};
      }
      EXPECT_EQ(old_run.summary(), progress);
      EXPECT_EQ(received, asked);
      if (newer) {
        EXPECT_EQ(newer_run.summary(), (std::vector<std::string>{"delta:New", "done:true"}));
      }
    }
  }
}

}  // namespace
}  // namespace qv::ai
