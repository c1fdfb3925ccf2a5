// The fixed texts sent to the summarisation service: the system prompt, the style suffixes
// appended to a request's user text, and the step prompts of a summarising run.
#pragma once

#include <string_view>

namespace qv::ai {

// Sent with every request as the system prompt (490 bytes).
inline constexpr std::string_view kSystemPrompt =
    "You summarize someone's personal text-message history for their own records. Be factual, "
    "neutral, and specific: name the people involved, the span of time, and the concrete "
    "events, decisions, plans, and commitments the conversation actually contains. Prefer "
    "specifics \u2014 who, what, when \u2014 over vague characterizations. Do not moralize or take "
    "sides. Never retell it message by message, and never invent detail that isn't there. "
    "Capture what the conversation is about and what came of it.";

// Selects the suffix appended directly after the user text of a request.
enum class Style { Brief, BriefLong, Notes };

inline constexpr std::string_view kBriefSuffix =
    "\n\nFormat your reply exactly as: one or two plain sentences of overview, then a blank "
    "line, then bullet lines each starting with \"\u2022  \" \u2014 one per distinct topic, event, or "
    "decision. Favor concrete details \u2014 names, dates, amounts, outcomes \u2014 over brevity. "
    "Keep the whole reply under 350 words. No headings, no preamble.";

inline constexpr std::string_view kBriefLongSuffix =
    "\n\nThis is a long conversation, so cover its full span. Format your reply exactly as: two "
    "or three plain sentences of overview, then a blank line, then bullet lines each starting "
    "with \"\u2022  \" \u2014 one per distinct topic, event, or decision, enough not to drop a whole "
    "subject. Favor concrete details \u2014 names, dates, amounts, outcomes \u2014 over brevity. Keep "
    "the whole reply under 650 words. No headings, no preamble.";

inline constexpr std::string_view kNotesSuffix =
    "\n\nReply ONLY with bullet lines starting with \"- \", one per topic, event, or decision in "
    "this part. Keep each concrete \u2014 include the names, dates, and specifics \u2014 and under 20 "
    "words. No introduction.";

inline constexpr std::string_view style_suffix(Style style) {
  switch (style) {
    case Style::Brief: return kBriefSuffix;
    case Style::BriefLong: return kBriefLongSuffix;
    case Style::Notes: return kNotesSuffix;
  }
  return {};
}

// Step prompts; "{}" places are filled with fmt::format in the order their comments give.
// The context line, then the whole transcript.
inline constexpr std::string_view kSinglePassPrompt =
    "{}\nSummarize this conversation at a high level.\n\nTranscript:\n{}";
// The part's text.
inline constexpr std::string_view kPartPrompt =
    "This is one part of a much longer text-message conversation. Note the main topics, "
    "events, or decisions in this part.\n\n{}";
// Up to five notes joined with the part separator.
inline constexpr std::string_view kMergePrompt =
    "These are notes from consecutive parts of one long conversation. Merge them, dropping "
    "duplicates and minor details.\n\n{}";
// The context line, then all notes joined with the part separator.
inline constexpr std::string_view kFinalPrompt =
    "{}\nThese are chronological notes from that conversation. Summarize it at a high "
    "level.\n\n{}";

inline constexpr std::string_view kPartSeparator = "\n\n---\n\n";

}  // namespace qv::ai
