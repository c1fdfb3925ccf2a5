// The service client against a loopback stand-in that replays both protocols' streams: the
// exact requests, the stream shapes the services send, every row of the error mapping,
// cancellation and stalls.
#include "ai/cloud.h"

#include <future>
#include <map>

#include <gtest/gtest.h>

#include "unit/ai/fake_service.h"
#include "util/json.h"

namespace qv::ai {
namespace {

using namespace qv::ai::test;
using qv::test::HttpRequest;
using qv::test::HttpServer;
using Kind = CloudReply::Kind;

// The slashes at the end of the base URL must go before the endpoint is appended: "/ai//" has to
// become the target "/ai/v1/messages", which the request test checks. The path prefix "/ai" itself
// stays.
AiEngineCfg anthropic_cfg(const HttpServer& s) { return {"cloud", "anthropic", s.url("/ai//"), "claude-haiku-4-5"}; }
// With a bare "/" as its base, this protocol must ask for "/v1/chat/completions", without a
// doubled slash at the front.
AiEngineCfg chat_cfg(const HttpServer& s) { return {"cloud", "openai", s.url("/"), "gpt-4o-mini"}; }

// The final reply is kept apart from the pieces passed on the way, because a run that fails can
// already have passed text. After a failure reply.text holds an error code such as
// "cloudUnreachable", while deltas still holds "partial".
struct Outcome {
  CloudReply reply;
  std::vector<std::string> deltas;
};

// Makes one blocking request under the control's current generation, which nothing here advances,
// so the run cannot be cancelled. Tests that cancel or count pieces call run_cloud themselves.
// Each piece is copied into a string, so deltas does not depend on the view after the callback
// returns.
Outcome call(const AiEngineCfg& cfg, const std::string& text = "hello", Style style = Style::Brief,
             const CloudLimits& limits = {}) {
  AiControl control;
  Outcome out;
  out.reply = run_cloud(control, control.current(), cfg, "secret-key", text, style,
                        [&](std::string_view p) { out.deltas.emplace_back(p); }, limits);
  return out;
}

// Header names (lower case) and values of a request head.
std::multimap<std::string, std::string> headers_of(const HttpRequest& r) {
  std::multimap<std::string, std::string> out;
  // Skips the request line ("POST /... HTTP/1.1") and its line end; the headers begin after it.
  std::size_t at = r.head.find("\r\n") + 2;
  while (true) {
    std::size_t end = r.head.find("\r\n", at);
    // An empty line, where the next line end sits right at the start, closes the head. The other
    // condition covers a head stored without that empty line.
    if (end == std::string::npos || end == at) break;
    std::string line = r.head.substr(at, end - at);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    at = end + 2;
  }
  return out;
}

TEST(CloudRequest, ExactRequestOfEachProtocol) {
  for (bool anthropic : {true, false}) {
    HttpServer server([&](const HttpRequest&) {
      return event_stream(anthropic ? anthropic_reply({"ok"}) : chat_reply({"ok"}));
    });
    AiEngineCfg cfg = anthropic ? anthropic_cfg(server) : chat_cfg(server);
    // The quotes and the line feed in the text make the test cover JSON escaping as well as the
    // layout of the body.
    Outcome out = call(cfg, "Summarize \"this\"\n", Style::Notes);
    ASSERT_EQ(out.reply.kind, Kind::Reply) << out.reply.text;
    ASSERT_EQ(server.received().size(), 1u);
    const HttpRequest r = server.received()[0];
    EXPECT_EQ(r.method, "POST");
    // dump() returns the escaped text with its surrounding quotes, so user and system are spliced
    // into the expected bodies below without quotes of their own.
    std::string user = json::Json(std::string("Summarize \"this\"\n") + std::string(kNotesSuffix)).dump();
    std::string system = json::Json(std::string(kSystemPrompt)).dump();
    auto headers = headers_of(r);
    // These are all the headers allowed, not a minimum: the whole multimap is compared, so an
    // additional one, such as the Accept header libcurl sends by default, or a repeated one fails
    // the test.
    std::multimap<std::string, std::string> expected = {
        {"host", "127.0.0.1:" + std::to_string(server.port())},
        {"content-type", "application/json"},
        {"content-length", std::to_string(r.body.size())}};
    std::string body;
    if (anthropic) {
      EXPECT_EQ(r.target, "/ai/v1/messages");
      expected.emplace("x-api-key", "secret-key");
      expected.emplace("anthropic-version", "2023-06-01");
      // In this protocol the system prompt is a top-level member and max_tokens is sent; in the
      // other one the prompt is the first message, with the role "system", and no token limit is
      // given.
      body = R"({"max_tokens":1024,"messages":[{"content":)" + user +
             R"(,"role":"user"}],"model":"claude-haiku-4-5","stream":true,"system":)" + system + "}";
    } else {
      EXPECT_EQ(r.target, "/v1/chat/completions");
      expected.emplace("authorization", "Bearer secret-key");
      body = R"({"messages":[{"content":)" + system + R"(,"role":"system"},{"content":)" + user +
             R"(,"role":"user"}],"model":"gpt-4o-mini","stream":true})";
    }
    EXPECT_EQ(headers, expected);
    // The bytes are compact; parsed, the members keep the alphabetical order.
    EXPECT_EQ(r.body, body);
    auto parsed = json::parse_strict(r.body);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(json::dump_compact(*parsed), body);
  }
}

TEST(CloudRequest, ManagedEngineFollowsTheOriginSetting) {
  // The variable is set just around the first call, so the origin must be read when managed_cfg
  // runs. The two slashes at its end are dropped and "/ai" is appended. The call after unsetenv
  // checks that the provider does not depend on the variable.
  setenv("QUILLVAULT_AI_ORIGIN", "https://example.test//", 1);
  AiEngineCfg cfg = managed_cfg();
  unsetenv("QUILLVAULT_AI_ORIGIN");
  EXPECT_EQ(cfg, (AiEngineCfg{"cloud", "anthropic", "https://example.test/ai", "claude-haiku-4-5"}));
  EXPECT_EQ(managed_cfg().provider, "anthropic");
}

struct StreamCase {
  // For a Reply, text is the joined summary; for a Failed case it is the error code. deltas lists
  // what must have been passed before the end in both situations, one entry for each piece.
  const char* name;
  bool anthropic;
  HttpReply reply;
  Kind kind;
  std::string text;
  std::vector<std::string> deltas;
};

TEST(CloudStream, ShapesTheServicesSend) {
  std::string big(20000, 'x');  // one line well over 8 KiB
  auto thinking = anthropic_reply({"Hello", ", world"});
  // Deltas of other types and a comment line are put in ahead of the first text, which sits at
  // index 3 of an anthropic_reply. They must be skipped without ending the stream, leaving just
  // "Hello" and ", world".
  thinking.insert(thinking.begin() + 2,
                  {anthropic_event("content_block_delta",
                                   R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})"),
                   anthropic_event("content_block_delta",
                                   R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQB"}})"),
                   ": a comment\n\n"});
  // CRLF framing, and a multi-byte character split between two reads.
  std::vector<std::string> crlf;
  for (auto e : anthropic_reply({"caf\xC3\xA9!"})) {
    std::string framed;
    // Each line feed becomes CR LF, so the blank line that ends an event becomes "\r\n\r\n".
    for (char c : e) framed += c == '\n' ? std::string("\r\n") : std::string(1, c);
    crlf.push_back(framed);
  }
  std::string with_e = crlf[3];
  // The character is the two bytes C3 A9, and the cut falls between them. The first part ends in
  // half a character, so the client must join the bytes of a line before it checks or passes them;
  // one delta "caf\xC3\xA9!" is expected, not two.
  std::size_t split = with_e.find("\xC3") + 1;
  crlf[3] = with_e.substr(0, split);
  crlf.insert(crlf.begin() + 4, with_e.substr(split));
  // Chunks with a role alone, null content, no choices or empty content must yield no delta, and
  // the spaces around [DONE] must not hide the end. Of the nine entries two carry text, so the
  // expected pieces are "one" and " two".
  std::vector<std::string> chat_odd = {
      chat_chunk(R"({"role":"assistant"})"),
      ": keep-alive\n\n",
      chat_chunk(R"({"content":null})"),
      R"(data: {"id":"c","object":"chat.completion.chunk","choices":[]})" "\n\n",
      "data:" + chat_text("one").substr(5),
      chat_chunk(R"({"content":""})"),
      chat_text(" two"),
      chat_chunk("{}", R"("stop")"),
      "data:   [DONE]  \n\n"};
  auto no_stop = anthropic_reply({"partial"});
  // Drops message_stop. The text has arrived, but without that event the reply counts as cut off
  // and not as a short summary.
  no_stop.pop_back();
  auto chat_no_done = chat_reply({"done by reason"});
  // Drops [DONE] but keeps the finish reason, which is enough on its own to complete a chat reply.
  chat_no_done.pop_back();
  auto chat_cut = chat_reply({"a", "b"});
  // Keeps the role chunk and "a", so neither a finish reason nor [DONE] arrives.
  chat_cut.resize(2);
  auto overloaded = anthropic_reply({"so far"});
  // Keeps the three opening events and the text "so far"; the error event then takes the place of
  // the normal ending.
  overloaded.resize(4);
  overloaded.push_back(anthropic_event(
      "error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  // A chunk that announces more bytes than the connection carries before it closes.
  HttpReply dropped = event_stream({anthropic_reply({"start"})[3]}, false);
  // Chunk sizes are hexadecimal, so 200 announces 512 bytes while fewer than 40 follow. The
  // unfinished line must not produce a delta.
  dropped.chunks.push_back({std::chrono::milliseconds(2), "200\r\nevent: content_block_delta\ndata: {\"ty"});
  // Answered, then nothing but pings until the connection closes; a JSON error object as the
  // whole body of a 200.
  auto pings_only = anthropic_reply({});
  // Three events are left, none with text. An early close after some text is expected as
  // "cloudUnreachable", but one before any text, as here, as "cloudFailed".
  pings_only.resize(3);
  HttpReply json_body = error_reply(200, "application/json",
                                    R"({"type":"error","error":{"type":"api_error","message":"Internal"}})");

  std::vector<StreamCase> cases;
  cases.push_back({"thinking, ping and comments", true, event_stream(thinking), Kind::Reply,
                   "Hello, world", {"Hello", ", world"}});
  cases.push_back({"CRLF, split character", true, event_stream(crlf), Kind::Reply, "caf\xC3\xA9!",
                   {"caf\xC3\xA9!"}});
  cases.push_back({"long line", false, event_stream(chat_reply({big})), Kind::Reply, big, {big}});
  cases.push_back({"role-only, null, empty choices", false, event_stream(chat_odd), Kind::Reply,
                   "one two", {"one", " two"}});
  // A stream that ends properly but carried no text is a failure in both protocols; an empty
  // summary is not accepted as a Reply.
  cases.push_back({"only DONE", false, event_stream({"data: [DONE]\n\n"}), Kind::Failed, "cloudFailed", {}});
  cases.push_back({"stop without text", true, event_stream(anthropic_reply({})), Kind::Failed,
                   "cloudFailed", {}});
  cases.push_back({"finish reason then end", false, event_stream(chat_no_done), Kind::Reply,
                   "done by reason", {"done by reason"}});
  cases.push_back({"no message_stop", true, event_stream(no_stop), Kind::Failed, "cloudUnreachable",
                   {"partial"}});
  cases.push_back({"chat ends early", false, event_stream(chat_cut), Kind::Failed, "cloudUnreachable",
                   {"a"}});
  cases.push_back({"dropped inside a chunk", true, dropped, Kind::Failed, "cloudUnreachable", {"start"}});
  cases.push_back({"pings only", true, event_stream(pings_only), Kind::Failed, "cloudFailed", {}});
  cases.push_back({"200 with a JSON body", true, json_body, Kind::Failed, "cloudFailed", {}});
  // When the service sends its own message it is handed on behind the prefix "provider:"; the next
  // case shows the fallback to "cloudFailed" when there is none.
  cases.push_back({"error event", true, event_stream(overloaded), Kind::Failed, "provider:Overloaded",
                   {"so far"}});
  cases.push_back({"error event without message", true,
                   event_stream({anthropic_event("error", R"({"type":"error","error":{}})")}),
                   Kind::Failed, "cloudFailed", {}});
  // The chat protocol reports an error as a member of an ordinary data line, with no event name to
  // recognise it by.
  cases.push_back({"chat error member", false,
                   event_stream({chat_text("x"), R"(data: {"error":{"message":"upstream failed","code":502}})" "\n\n"}),
                   Kind::Failed, "provider:upstream failed", {"x"}});
  // Bytes that are not UTF-8 end the run at once, although another event follows them; the "x"
  // passed earlier stays.
  cases.push_back({"line not UTF-8", false, event_stream({chat_text("x"), "data: \xFF\xFE\n\n", chat_reply({})[2]}),
                   Kind::Failed, "cloudUnreachable", {"x"}});
  for (auto& c : cases) {
    // Each case gets its own server. Its handler holds a reference to c, which is sound because
    // the server is destroyed before the loop moves on.
    HttpServer server([&](const HttpRequest&) { return c.reply; });
    Outcome out = call(c.anthropic ? anthropic_cfg(server) : chat_cfg(server));
    EXPECT_EQ(out.reply.kind, c.kind) << c.name << ": " << out.reply.text;
    EXPECT_EQ(out.reply.text, c.text) << c.name;
    EXPECT_EQ(out.deltas, c.deltas) << c.name;
  }
}

TEST(CloudStream, ErrorMapping) {
  const std::string json_type = "application/json";
  // The strings are pasted in without escaping, so a type or message given here must not contain
  // quotes or backslashes.
  auto anthropic_error = [](const std::string& type, const std::string& message) {
    return R"({"type":"error","error":{"type":")" + type + R"(","message":")" + message +
           R"("},"request_id":"req_1"})";
  };
  struct Row {
    int status;
    std::string type;
    std::string body;
    Kind kind;
    std::string text;
  };
  // The rows fix an order of precedence. A size refusal comes first, whether it is recognised by
  // "too long" or by the code context_length_exceeded, and it leaves the text empty. Next comes
  // the message of a JSON error, prefixed with "provider:". Last comes a code for the status: 401
  // and 403 give "cloudAuth", 429 gives "cloudRateLimited", the others here "cloudFailed". Plain
  // text such as "Forbidden" is not quoted. The 500 row shows that the size wording counts in any
  // letter case, in an HTML body and under a status other than 400.
  std::vector<Row> rows = {
      {400, json_type,
       anthropic_error("invalid_request_error",
                       "prompt is too long: 212000 tokens > 200000 maximum"),
       Kind::ContextTooLong, ""},
      {400, json_type,
       R"({"error":{"message":"This model's maximum context length is 128000 tokens.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
       Kind::ContextTooLong, ""},
      {400, json_type, anthropic_error("invalid_request_error", "messages: field required"),
       Kind::Failed, "provider:messages: field required"},
      {401, json_type, anthropic_error("authentication_error", "invalid x-api-key"), Kind::Failed,
       "provider:invalid x-api-key"},
      {403, json_type, anthropic_error("permission_error", "Your API key does not have permission"),
       Kind::Failed, "provider:Your API key does not have permission"},
      {401, "text/plain", "", Kind::Failed, "cloudAuth"},
      {403, "text/plain", "Forbidden", Kind::Failed, "cloudAuth"},
      {429, json_type, anthropic_error("rate_limit_error", "Rate limited, slow down"), Kind::Failed,
       "provider:Rate limited, slow down"},
      {429, "text/plain", "", Kind::Failed, "cloudRateLimited"},
      {429, "text/plain", "Too Many Requests: maximum 50 per minute", Kind::Failed,
       "cloudRateLimited"},
      // A 429 is never a size refusal, whatever its message says.
      {429, json_type,
       anthropic_error("rate_limit_error",
                       "This request would exceed the maximum tokens per minute of your plan"),
       Kind::Failed,
       "provider:This request would exceed the maximum tokens per minute of your plan"},
      {429, json_type,
       anthropic_error("rate_limit_error",
                       "You have reached your specified API usage limits. You will regain access "
                       "on 2027-01-01 at 00:00 UTC."),
       Kind::Failed,
       "provider:You have reached your specified API usage limits. You will regain access on "
       "2027-01-01 at 00:00 UTC."},
      {529, json_type, anthropic_error("overloaded_error", "Overloaded"), Kind::Failed,
       "provider:Overloaded"},
      {502, "text/html",
       "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad "
       "Gateway</h1></center><hr><center>nginx</center></body></html>",
       Kind::Failed, "cloudFailed"},
      {500, "text/html", "<html><body>Request entity Too Long</body></html>", Kind::ContextTooLong,
       ""},
      {302, "text/html", "moved", Kind::Failed, "cloudFailed"},
  };
  for (const auto& row : rows) {
    HttpServer server([&](const HttpRequest&) {
      HttpReply r = error_reply(row.status, row.type, row.body);
      // The redirect needs a target to follow, so this row swaps the plain error reply for one
      // that points to "/elsewhere".
      if (row.status == 302) r = HttpReply::redirect("/elsewhere");
      return r;
    });
    Outcome out = call(anthropic_cfg(server));
    EXPECT_EQ(out.reply.kind, row.kind) << row.status << " " << row.body;
    EXPECT_EQ(out.reply.text, row.text) << row.status << " " << row.body;
    EXPECT_EQ(server.received().size(), 1u);  // a redirect is not followed
  }
  // Nothing listens: the request cannot be sent.
  std::string closed_url;
  {
    // The server exists just long enough to be given a port. Leaving the block closes it, so the
    // URL is well formed but a connection to it is refused.
    HttpServer gone([](const HttpRequest&) { return HttpReply::html(""); });
    closed_url = gone.url("/");
  }
  EXPECT_EQ(call({"cloud", "anthropic", closed_url, "m"}).reply.text, "cloudUnreachable");
}

// A service that never stops: the reply ends at its caps, far below what memory would allow,
// and is no summary.
TEST(CloudStream, EndlessRepliesEndAtTheirCaps) {
  std::string endless;
  // This shape tests the cap on the number of pieces: 40000 pieces of one byte exceed 20000 pieces
  // but stay under 100000 bytes.
  for (int i = 0; i < 40000; ++i) endless += anthropic_text("x");
  // This one tests the cap on size: 20 pieces of 8192 bytes are 163840 bytes, above 100000, while
  // the count stays tiny.
  std::vector<std::string> huge_pieces(20, anthropic_text(std::string(8192, 'y')));
  for (const auto& pieces : {std::vector<std::string>{endless}, huge_pieces}) {
    auto events = anthropic_reply({});
    // The text goes between the opening and the closing events, so the stream would end normally
    // if it were read to its end. A Failed reply can therefore be put down to the caps.
    events.insert(events.begin() + 3, pieces.begin(), pieces.end());
    HttpServer server([&](const HttpRequest&) { return event_stream(events); });
    std::size_t passed = 0, bytes = 0;
    AiControl control;
    CloudReply reply = run_cloud(control, control.current(), anthropic_cfg(server), "k", "t",
                                 Style::Brief, [&](std::string_view p) {
                                   ++passed;
                                   bytes += p.size();
                                 });
    EXPECT_EQ(reply.kind, Kind::Failed);
    EXPECT_EQ(reply.text, "cloudFailed");
    EXPECT_LE(passed, 20000u);
    EXPECT_LE(bytes, 100000u);
  }
}

TEST(CloudStream, CancelledWhileStreamingKeepsWhatWasPassed) {
  HttpServer server([](const HttpRequest&) { return event_stream(anthropic_reply({"a", "b", "c"})); });
  AiControl control;
  // next() starts a new generation and returns it. The run belongs to that number and counts as
  // cancelled once the control has moved on.
  uint64_t generation = control.next();
  std::vector<std::string> deltas;
  CloudReply reply = run_cloud(control, generation, anthropic_cfg(server), "k", "t", Style::Brief,
                               [&](std::string_view p) {
                                 deltas.emplace_back(p);
                                 // Cancels from inside the callback, on the first piece. "b" and
                                 // "c" must not be passed even if they have already been received
                                 // along with "a".
                                 control.next();
                               });
  EXPECT_EQ(reply.kind, Kind::Cancelled);
  EXPECT_EQ(deltas, std::vector<std::string>{"a"});
}

TEST(CloudStream, CancelledWhileWaitingForTheReply) {
  // Tells the test that the request has reached the server, so the cancellation falls in the wait
  // for the reply and not before the request is sent. A promise can be set once, so this also
  // relies on a single request.
  std::promise<void> asked;
  HttpServer server([&](const HttpRequest&) {
    asked.set_value();
    HttpReply r = event_stream(anthropic_reply({"late"}));
    // Holds back the first chunk far longer than the test needs to cancel, so no part of the
    // stream can win the race.
    r.chunks.front().delay = std::chrono::seconds(25);
    return r;
  });
  AiControl control;
  uint64_t generation = control.next();
  // run_cloud blocks, so it runs on a second thread while this one waits for the request and then
  // cancels. The references it captures stay valid because get() below waits for it to return.
  auto running = std::async(std::launch::async, [&] {
    return run_cloud(control, generation, anthropic_cfg(server), "k", "t", Style::Brief,
                     [](std::string_view) {});
  });
  asked.get_future().wait();
  control.next();
  EXPECT_EQ(running.get().kind, Kind::Cancelled);
}

TEST(CloudStream, StalledStreamEnds) {
  HttpServer server([](const HttpRequest&) {
    HttpReply r = event_stream(anthropic_reply({"begun"}));
    // The delay comes after the chunk with "begun" and before the end of the stream, so the text
    // has been passed but the reply is still incomplete when the stall begins.
    r.chunks[5].delay = std::chrono::seconds(25);
    return r;
  });
  // libcurl judges the speed over its last five seconds, so a floor of one byte a second would
  // only be crossed five seconds into the stall; a floor above anything the stand-in sends
  // ends the stream one second into it.
  CloudLimits limits;
  limits.stall_time = std::chrono::seconds(1);
  // 1 << 20 is 1048576 bytes, a rate this short stream cannot reach.
  limits.stall_bytes = 1 << 20;
  Outcome out = call(anthropic_cfg(server), "t", Style::Brief, limits);
  // A stall is reported with the same code as a broken connection, and the text passed before it
  // is kept.
  EXPECT_EQ(out.reply.text, "cloudUnreachable");
  EXPECT_EQ(out.deltas, std::vector<std::string>{"begun"});
}

}  // namespace
}  // namespace qv::ai
