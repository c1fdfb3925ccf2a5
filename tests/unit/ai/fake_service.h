// A stand-in for the summarisation service: replies as the two streaming protocols send them
// (server-sent events, one chunk of a chunked body per event), built for the scripted server.
#pragma once

#include <string>
#include <vector>

#include "support/http_server.h"

namespace qv::ai::test {

using qv::test::HttpReply;

// Status line and headers of an event stream with a chunked body.
inline std::string stream_head(int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) +
         " OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
}

inline std::string chunk(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

// Each piece becomes one chunk, written in its own send; the body ends properly when `finish`.
inline HttpReply event_stream(const std::vector<std::string>& pieces, bool finish = true) {
  HttpReply reply;
  reply.chunks.push_back({std::chrono::milliseconds(0), stream_head()});
  for (const auto& p : pieces) reply.chunks.push_back({std::chrono::milliseconds(2), chunk(p)});
  if (finish) reply.chunks.push_back({std::chrono::milliseconds(0), "0\r\n\r\n"});
  return reply;
}

// One Messages-protocol event as the service frames it.
inline std::string anthropic_event(const std::string& name, const std::string& data,
                                   const std::string& eol = "\n") {
  return "event: " + name + eol + "data: " + data + eol + eol;
}

inline std::string anthropic_text(const std::string& text, int index = 0) {
  return anthropic_event("content_block_delta",
                         R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                             R"(,"delta":{"type":"text_delta","text":)" +
                             nlohmann::json(text).dump() + "}}");
}

// A whole Messages-protocol reply carrying `texts` as text deltas.
inline std::vector<std::string> anthropic_reply(const std::vector<std::string>& texts) {
  std::vector<std::string> events = {
      anthropic_event("message_start",
                      R"({"type":"message_start","message":{"id":"msg_01","type":"message",)"
                      R"("role":"assistant","content":[],"model":"claude-haiku-4-5",)"
                      R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,)"
                      R"("output_tokens":1}}})"),
      anthropic_event("content_block_start",
                      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      anthropic_event("ping", R"({"type": "ping"})"),
  };
  for (const auto& t : texts) events.push_back(anthropic_text(t));
  events.push_back(anthropic_event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  events.push_back(anthropic_event(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":15}})"));
  events.push_back(anthropic_event("message_stop", R"({"type":"message_stop"})"));
  return events;
}

// One chat-completions chunk whose delta is `delta` (a JSON object text).
inline std::string chat_chunk(const std::string& delta, const std::string& finish = "null") {
  return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1718000000,)"
         R"("model":"m","system_fingerprint":"fp_1","choices":[{"index":0,"delta":)" +
         delta + R"(,"logprobs":null,"finish_reason":)" + finish + "}]}\n\n";
}

inline std::string chat_text(const std::string& text) {
  return chat_chunk(R"({"content":)" + nlohmann::json(text).dump() + "}");
}

inline std::vector<std::string> chat_reply(const std::vector<std::string>& texts) {
  std::vector<std::string> events = {chat_chunk(R"({"role":"assistant","content":""})")};
  for (const auto& t : texts) events.push_back(chat_text(t));
  events.push_back(chat_chunk("{}", R"("stop")"));
  events.push_back("data: [DONE]\n\n");
  return events;
}

// A complete non-streamed error reply.
inline HttpReply error_reply(int status, const std::string& type, const std::string& body) {
  return HttpReply::with(status, {"Content-Type: " + type}, body);
}

}  // namespace qv::ai::test
