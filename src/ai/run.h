// Summarising runs: a transcript summarised in one streamed request, or cut into parts that are
// noted, merged and summarised from the notes, reported as "ai-summary" events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_control.h"
#include "ai/cloud.h"
#include "util/json.h"

namespace qv::ai {

// The payload of "ai-summary". Every event of a run sets exactly one of delta, done, error and
// progress.
struct AiEvent {
  std::string udid;
  int64_t chat_id = 0;
  std::optional<std::string> delta;
  bool reset = false;
  bool done = false;
  std::optional<std::string> error;
  std::optional<std::string> progress;
};

// udid, chat_id, then each optional member that is present (reset and done only when true).
json::Json to_json(const AiEvent& event);

// Sends one "ai-summary" payload to the interface; a failure to send is the sender's to ignore.
using EmitEvent = std::function<void(const json::Json& payload)>;

// Everything one run needs; owned by the run.
struct RunCtx {
  EmitEvent emit;
  Engine engine;
  std::string udid;  // the backup id the command was given
  const AiControl* control = nullptr;
  uint64_t generation = 0;  // the value the run's own start produced
  int64_t chat_id = 0;
  CloudLimits limits{};

  void emit_error(const std::string& text) const;
  void emit_progress(const std::string& text) const;
  void emit_delta(const std::string& text) const;
  void emit_done() const;
  bool superseded() const { return control->current() != generation; }
};

// Largest transcript part or set of joined notes sent in one request, in bytes.
std::size_t request_budget(const AiEngineCfg& cfg);

// The transcript lines cut into chunks of at most `budget` bytes (lines joined by line feeds; a
// longer line is first cut to the budget on a character boundary).
std::vector<std::string> chunk_lines(const std::vector<std::string>& lines, std::size_t budget);

// A part refused as too large, cut in two near its middle at the last line feed before it.
std::pair<std::string, std::string> split_part(const std::string& part);

// Runs one summary; all output is events. Call it once per run on the blocking pool.
void run_map_reduce(const RunCtx& ctx, const std::vector<std::string>& lines,
                    const std::string& context_line);

// One streamed request whose pieces go to the interface as they arrive, then done or an error.
void stream_final(const RunCtx& ctx, const std::string& user_text, Style style);

}  // namespace qv::ai
