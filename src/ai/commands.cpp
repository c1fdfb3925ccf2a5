// The summary commands. The backup is open only while the conversation and the contact map are
// read; the run gets its own copies and outlives the command.
#include "ai/commands.h"

#include <algorithm>

#include "ai/cloud.h"
#include "ai/transcript.h"
#include "backup/open_device.h"
#include "contacts/directory.h"
#include "messages/message_list.h"
#include "messages/sms_db.h"

#ifndef QV_AI_PROVIDER_LABEL
#define QV_AI_PROVIDER_LABEL "Google Gemini"
#endif

namespace qv::ai {
namespace {

using messages::MessageOut;

struct Conversation {
  std::vector<MessageOut> messages;
  contacts::ContactMap contacts;
};

// Both ends inclusive; with an end given, an undated message is outside.
struct DateRange {
  std::optional<int64_t> from_ms;
  std::optional<int64_t> to_ms;

  bool holds(const MessageOut& m) const {
    if (!from_ms && !to_ms) return true;
    if (!m.date_ms) return false;
    return (!from_ms || *m.date_ms >= *from_ms) && (!to_ms || *m.date_ms <= *to_ms);
  }
  std::vector<MessageOut> keep(std::vector<MessageOut> messages) const {
    std::erase_if(messages, [this](const MessageOut& m) { return !holds(m); });
    return messages;
  }
};

// A contact map that cannot be read leaves speakers shown by their handles.
Result<Conversation> read_conversation(backup::BackupKeys& keys, const std::string& udid,
                                       int64_t chat_id) {
  QV_TRY_ASSIGN(auto backup, backup::open_device(keys, udid));
  QV_TRY_ASSIGN(auto messages, messages::list_messages_from(backup, chat_id));
  auto contacts = contacts::list_contacts_from(backup, messages::kSmsDb);
  return Conversation{std::move(messages),
                      contacts ? std::move(contacts).value() : contacts::ContactMap{}};
}

}  // namespace

json::Json to_json(const SummaryEstimate& e) {
  json::Json j = json::Json::object();
  j["messages"] = e.messages;
  j["chars"] = e.chars;
  j["first_ms"] = json::nullable(e.first_ms);
  j["last_ms"] = json::nullable(e.last_ms);
  return j;
}

json::Json to_json(const EngineStatus& s) {
  json::Json j = json::Json::object();
  j["usable"] = s.usable;
  j["effective"] = s.effective;
  j["provider_label"] = json::nullable(s.provider_label);
  j["needs_consent"] = s.needs_consent;
  return j;
}

Status<> summarize_conversation(backup::BackupKeys& keys, AiControl& control,
                                util::ElasticPool& pool, EmitEvent emit, const std::string& udid,
                                int64_t chat_id, std::optional<int64_t> from_ms,
                                std::optional<int64_t> to_ms) {
  Engine engine{managed_cfg(), service_credential()};
  QV_TRY_ASSIGN(auto conversation, read_conversation(keys, udid, chat_id));
  std::vector<MessageOut> kept = DateRange{from_ms, to_ms}.keep(std::move(conversation.messages));
  std::vector<std::string> lines = transcript_lines(kept, conversation.contacts);
  std::string context = context_line(kept, conversation.contacts);
  // Only now: a run still going keeps streaming while this one was being prepared.
  RunCtx ctx{std::move(emit), std::move(engine), udid, &control, control.next(), chat_id};
  pool.submit([ctx = std::move(ctx), lines = std::move(lines), context = std::move(context)] {
    run_map_reduce(ctx, lines, context);
  });
  return ok();
}

Result<SummaryEstimate> estimate_summary(backup::BackupKeys& keys, const std::string& udid,
                                         int64_t chat_id, std::optional<int64_t> from_ms,
                                         std::optional<int64_t> to_ms) {
  QV_TRY_ASSIGN(auto conversation, read_conversation(keys, udid, chat_id));
  SummaryEstimate estimate;
  for (const MessageOut& m : conversation.messages) {
    if (!m.date_ms) continue;
    estimate.first_ms = std::min(estimate.first_ms.value_or(*m.date_ms), *m.date_ms);
    estimate.last_ms = std::max(estimate.last_ms.value_or(*m.date_ms), *m.date_ms);
  }
  std::vector<MessageOut> kept = DateRange{from_ms, to_ms}.keep(std::move(conversation.messages));
  estimate.messages = kept.size();
  for (const std::string& line : transcript_lines(kept, conversation.contacts)) {
    estimate.chars += line.size() + 1;
  }
  return estimate;
}

EngineStatus ai_engine_status() {
  EngineStatus status;
  // The credential is the user's setting here, not built in: without one nothing can be sent.
  status.usable = !service_credential().empty();
  status.provider_label = QV_AI_PROVIDER_LABEL;
  return status;
}

}  // namespace qv::ai
