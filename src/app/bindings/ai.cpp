// Command bindings of AI summaries: the key cache for every command, the generation counter,
// the blocking pool and the "ai-summary" event for a run. The saved-summary commands open the
// backup, which may derive its keys, so they run as tasks, off the main thread.
#include "ai/commands.h"
#include "ai/summaries.h"
#include "app/bindings/bindings.h"
#include "backup/key_cache.h"

namespace qv::app::bindings {
namespace {

Status<> summarize_conversation(const Context& ctx, std::string udid, std::int64_t chat_id,
                                std::optional<std::int64_t> from_ms,
                                std::optional<std::int64_t> to_ms) {
  App& app = ctx.app;
  // A failure to send an event is not the run's.
  auto emit = [&app](const json::Json& payload) { (void)app.emit("ai-summary", payload); };
  return ai::summarize_conversation(app.backup_keys(), app.ai_control(), app.blocking(), emit,
                                    udid, chat_id, from_ms, to_ms);
}

Result<ai::SummaryEstimate> estimate_summary(const Context& ctx, std::string udid,
                                             std::int64_t chat_id,
                                             std::optional<std::int64_t> from_ms,
                                             std::optional<std::int64_t> to_ms) {
  return ai::estimate_summary(ctx.app.backup_keys(), udid, chat_id, from_ms, to_ms);
}

Result<ai::EngineStatus> ai_engine_status() { return ai::ai_engine_status(); }

Status<> save_ai_summary(const Context& ctx, std::string id, ai::PersistedSummary summary) {
  return ai::save_ai_summary(ctx.app.backup_keys(), id, std::move(summary));
}

Result<std::vector<ai::PersistedSummary>> load_ai_summaries(const Context& ctx, std::string id) {
  return ai::load_ai_summaries(ctx.app.backup_keys(), id);
}

Status<> delete_ai_summary(const Context& ctx, std::string id, std::int64_t chat_id) {
  return ai::delete_ai_summary(ctx.app.backup_keys(), id, chat_id);
}

}  // namespace

std::vector<Command> ai_commands() {
  return {
      reading_backups(command<summarize_conversation>("summarize_conversation", Runs::Task, "udid",
                                                      "chatId", "fromMs", "toMs")),
      reading_backups(command<estimate_summary>("estimate_summary", Runs::Task, "udid", "chatId",
                                                "fromMs", "toMs")),
      command<ai_engine_status>("ai_engine_status", Runs::Task),
      command<save_ai_summary>("save_ai_summary", Runs::Task, "id", "summary"),
      command<load_ai_summaries>("load_ai_summaries", Runs::Task, "id"),
      command<delete_ai_summary>("delete_ai_summary", Runs::Task, "id", "chatId"),
  };
}

}  // namespace qv::app::bindings
