// The client of the summarisation service: one streamed request per call, in the Anthropic
// Messages protocol or the OpenAI-compatible chat-completions protocol, with the engine the
// summaries use and the credential they are sent with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ai/ai_control.h"
#include "ai/prompts.h"
#include "settings/engine_cfg.h"

namespace qv::ai {

using settings::AiEngineCfg;

// An engine configuration with the credential that authenticates requests to it.
struct Engine {
  AiEngineCfg cfg;
  std::string credential;
};

// The managed engine: "cloud", "anthropic", "{origin}/ai", "claude-haiku-4-5". The origin is
// QUILLVAULT_AI_ORIGIN when set and non-empty, else the build's; trailing slashes are dropped.
AiEngineCfg managed_cfg();

// The service credential: QUILLVAULT_AI_KEY when set, else the first line of "ai-service-key"
// in the application config folder when that is a regular file of this user that nobody else
// may read or write (0600 or stricter), else "". Never logged or shown.
std::string service_credential();

// The outcome of one request. `text` is the reply for Reply and the error value for Failed
// ("cloudUnreachable", "cloudAuth", "cloudRateLimited", "cloudFailed" or "provider:{message}").
struct CloudReply {
  enum class Kind { Reply, ContextTooLong, Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::string text;
};

// Transfer limits. A stream that carries fewer than `stall_bytes` bytes a second for
// `stall_time` ends as unreachable; there is no limit on the whole transfer.
struct CloudLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::seconds stall_time{90};
  long stall_bytes = 1;
};

// Sends `user_text` followed by the style's suffix, with the system prompt, to the engine and
// reads the streamed reply line by line; `on_delta` gets each non-empty piece of text on the
// calling thread as it arrives. Blocks until the reply ends: call it on the blocking pool.
// Ends with Cancelled as soon as `control` moves away from `generation`, also while connecting
// or waiting for the reply. A reply that breaks off before the protocol's end marker is
// "cloudUnreachable", never a reply; one that sent no text at all, or more than a reply can
// hold, is "cloudFailed". Redirects are not followed and no proxy is used.
CloudReply run_cloud(const AiControl& control, uint64_t generation, const AiEngineCfg& cfg,
                     const std::string& credential, std::string_view user_text, Style style,
                     const std::function<void(std::string_view)>& on_delta,
                     const CloudLimits& limits = {});

}  // namespace qv::ai
