// The summary commands: starting a summary of a conversation and date range, its size
// beforehand, and the engine in effect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai/ai_control.h"
#include "ai/run.h"
#include "util/elastic_pool.h"
#include "util/json.h"
#include "util/result.h"

namespace qv::backup {
class BackupKeys;
}

namespace qv::ai {

// The size of a conversation's transcript over a date range.
struct SummaryEstimate {
  uint64_t messages = 0;  // entries in the range, reactions, unsent and deleted ones included
  uint64_t chars = 0;     // transcript bytes with a line feed after every line
  std::optional<int64_t> first_ms;  // earliest and latest date of the whole conversation
  std::optional<int64_t> last_ms;
};

struct EngineStatus {
  bool usable = true;
  std::string effective = "cloud";
  std::optional<std::string> provider_label;
  bool needs_consent = true;
};

json::Json to_json(const SummaryEstimate& estimate);
json::Json to_json(const EngineStatus& status);

// Reads the conversation (open_device's or the message list's failure text unchanged, then no
// run and no event), keeps the messages dated within [from_ms, to_ms] when either end is given,
// moves `control` to a new generation (stopping any run still going) and starts the run on
// `pool` without waiting for it. The run reports through `emit` alone.
Status<> summarize_conversation(backup::BackupKeys& keys, AiControl& control,
                                util::ElasticPool& pool, EmitEvent emit, const std::string& udid,
                                int64_t chat_id, std::optional<int64_t> from_ms,
                                std::optional<int64_t> to_ms);

// The same reading and range, measured instead of summarised.
Result<SummaryEstimate> estimate_summary(backup::BackupKeys& keys, const std::string& udid,
                                         int64_t chat_id, std::optional<int64_t> from_ms,
                                         std::optional<int64_t> to_ms);

// Usable when a service credential is configured; "cloud", the build's provider label, consent
// needed.
EngineStatus ai_engine_status();

}  // namespace qv::ai
