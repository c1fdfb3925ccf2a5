// The map-reduce of a summarising run. Parts and merges are sent one at a time; only the single
// and final requests stream to the interface. The generation is compared before every request
// of the map and merge steps and before every line of a streamed reply.
#include "ai/run.h"

#include <deque>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/prompts.h"
#include "util/unicode.h"

namespace qv::ai {
namespace {

// In bytes. It also ends the repeated halving in map_parts: a refused part at or below this size
// fails the run.
constexpr std::size_t kSplittable = 1200;  // a refused part larger than this is split
// Refused requests count too, so splitting uses up the same allowance.
constexpr int kMaxPartRequests = 48;
constexpr std::size_t kNotesPerMerge = 5;

// True for the second and later bytes of a UTF-8 character, which have the form 10xxxxxx. In "é",
// bytes C3 A9, it holds for A9 only.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The largest character boundary at or before `at`.
std::size_t boundary_before(const std::string& text, std::size_t at) {
  while (at > 0 && at < text.size() && continuation(text[at])) --at;
  // For "aé", three bytes long, position 2 falls inside the "é" and moves back to 1. Position 0
  // and the end of the text stay as they are.
  return at;
}

// Joins the half-open range [from, to) with separators between notes only; an empty range gives an
// empty string.
std::string join(const std::vector<std::string>& notes, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += kPartSeparator;
    out += notes[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& notes) { return join(notes, 0, notes.size()); }

// For intermediate requests: pieces are discarded as they arrive and the full text is taken from
// the reply, so the interface sees only progress for these steps.
CloudReply ask(const RunCtx& ctx, const std::string& user_text, Style style) {
  return run_cloud(*ctx.control, ctx.generation, ctx.engine.cfg, ctx.engine.credential,
                   user_text, style, [](std::string_view) {}, ctx.limits);
}

// Every event leaves through here, so each one names the conversation it belongs to.
void send_event(const RunCtx& ctx, AiEvent event) {
  event.udid = ctx.udid;
  event.chat_id = ctx.chat_id;
  ctx.emit(to_json(event));
}

// The map step: the notes of every part, or none when the run ended here.
std::optional<std::vector<std::string>> map_parts(const RunCtx& ctx,
                                                  const std::vector<std::string>& chunks) {
  // A deque, because the halves of a refused part go back to the front, which keeps the notes in
  // chronological order.
  std::deque<std::string> queue(chunks.begin(), chunks.end());
  std::vector<std::string> notes;
  int requests = 0;
  std::size_t part_number = 0;
  while (!queue.empty()) {
    std::string part = std::move(queue.front());
    queue.pop_front();
    if (ctx.superseded()) return std::nullopt;
    if (requests == kMaxPartRequests) {
      ctx.emit_error("failed");
      return std::nullopt;
    }
    ++part_number;
    // The total is this part plus those still waiting, so it grows when a part is split: "part 1
    // of 3" refused is followed by "part 1 of 4".
    ctx.emit_progress(fmt::format("Summarizing part {} of {}\u2026", part_number,
                                  part_number + queue.size()));
    CloudReply reply = ask(ctx, fmt::format(fmt::runtime(kPartPrompt), part), Style::Notes);
    switch (reply.kind) {
      case CloudReply::Kind::Reply:
        notes.push_back(std::move(reply.text));
        break;
      case CloudReply::Kind::ContextTooLong: {
        if (part.size() <= kSplittable) {
          ctx.emit_error("contextTooLong");
          return std::nullopt;
        }
        auto [head, tail] = split_part(part);
        // The tail goes in first so that the head ends up in front of it. The number is then taken
        // back, since the refused part produced no note and its head reuses that number.
        queue.push_front(std::move(tail));
        queue.push_front(std::move(head));
        --part_number;
        break;
      }
      case CloudReply::Kind::Cancelled:
        return std::nullopt;
      case CloudReply::Kind::Failed:
        ctx.emit_error(reply.text);
        return std::nullopt;
    }
    // The breaks above leave only the switch, so a refused part is counted here as well.
    ++requests;
  }
  return notes;
}

// The merge step: notes merged five at a time until they fit the budget together.
std::optional<std::vector<std::string>> merge_notes(const RunCtx& ctx, std::vector<std::string> notes,
                                                    std::size_t budget) {
  // The size includes the separators but not the prompt around the notes. Each round with two or
  // more notes leaves fewer of them: 12 notes become 3, then 1 if those are still too large
  // together.
  while (join(notes).size() > budget) {
    if (ctx.superseded()) return std::nullopt;
    ctx.emit_progress("Combining part summaries\u2026");
    std::vector<std::string> merged;
    for (std::size_t from = 0; from < notes.size(); from += kNotesPerMerge) {
      if (ctx.superseded()) return std::nullopt;
      std::size_t to = std::min(notes.size(), from + kNotesPerMerge);
      // A note left alone in its group has nothing to merge with and passes through without a
      // request, as the sixth of six does.
      if (to - from == 1) {
        merged.push_back(std::move(notes[from]));
        continue;
      }
      CloudReply reply =
          ask(ctx, fmt::format(fmt::runtime(kMergePrompt), join(notes, from, to)), Style::Notes);
      switch (reply.kind) {
        case CloudReply::Kind::Reply:
          merged.push_back(std::move(reply.text));
          break;
        case CloudReply::Kind::ContextTooLong:
          // A refused merge is not split as a part would be; the run ends with the general
          // failure.
          ctx.emit_error("failed");
          return std::nullopt;
        case CloudReply::Kind::Cancelled:
          return std::nullopt;
        case CloudReply::Kind::Failed:
          ctx.emit_error(reply.text);
          return std::nullopt;
      }
    }
    notes = std::move(merged);
    // One note cannot be merged further, so it goes on to the final request even if it exceeds the
    // budget.
    if (notes.size() < 2) break;
  }
  return notes;
}

}  // namespace

// The conversation's two members are always written; the others appear only when set, so their
// absence carries meaning for the receiver.
json::Json to_json(const AiEvent& e) {
  json::Json j = json::Json::object();
  j["udid"] = e.udid;
  j["chat_id"] = e.chat_id;
  if (e.delta) j["delta"] = *e.delta;
  if (e.reset) j["reset"] = true;
  if (e.done) j["done"] = true;
  if (e.error) j["error"] = *e.error;
  if (e.progress) j["progress"] = *e.progress;
  return j;
}

// Only reports; it does not stop the run. Callers must return afterwards so that nothing follows
// the error.
void RunCtx::emit_error(const std::string& text) const {
  AiEvent e;
  e.error = text;
  send_event(*this, std::move(e));
}

void RunCtx::emit_progress(const std::string& text) const {
  AiEvent e;
  e.progress = text;
  send_event(*this, std::move(e));
}

void RunCtx::emit_delta(const std::string& text) const {
  AiEvent e;
  e.delta = text;
  send_event(*this, std::move(e));
}

void RunCtx::emit_done() const {
  AiEvent e;
  e.done = true;
  send_event(*this, std::move(e));
}

// In bytes of transcript or notes, without the prompt text. It bounds both the chunks of
// chunk_lines and the joined notes after merging.
std::size_t request_budget(const AiEngineCfg& cfg) {
  return cfg.provider == "anthropic" ? 230'000 : 24'000;
}

// Fills each chunk with whole lines in order until the next would not fit. With a budget of 10,
// three lines of 4 bytes give one chunk of 4 + 1 + 4 = 9 and a second of 4.
std::vector<std::string> chunk_lines(const std::vector<std::string>& lines, std::size_t budget) {
  std::vector<std::string> chunks;
  std::string chunk;
  for (const auto& whole : lines) {
    // A line longer than the budget is shortened to it, at a character boundary, so no chunk can
    // exceed the budget.
    std::string line = whole.size() > budget ? whole.substr(0, boundary_before(whole, budget)) : whole;
    if (chunk.empty()) {
      chunk = std::move(line);
    } else if (chunk.size() + 1 + line.size() <= budget) {
      chunk += '\n';
      chunk += line;
    } else {
      chunks.push_back(std::move(chunk));
      chunk = std::move(line);
    }
  }
  if (!chunk.empty()) chunks.push_back(std::move(chunk));
  return chunks;
}

// Cuts at the last line feed before the middle, or at the middle itself when there is none.
// "aa\nbb\ncc" has its middle at 4 and is cut at 2, giving "aa" and "bb\ncc".
std::pair<std::string, std::string> split_part(const std::string& part) {
  std::size_t mid = boundary_before(part, part.size() / 2);
  std::size_t cut = mid;
  if (mid > 0) {
    auto feed = part.rfind('\n', mid - 1);
    if (feed != std::string::npos) cut = feed;
  }
  std::string head = part.substr(0, cut);
  // Only the tail's leading white space goes: trim stops at the "x" put after it.
  std::string tail = util::trim(part.substr(cut) + "x");
  tail.pop_back();
  return {std::move(head), std::move(tail)};
}

void stream_final(const RunCtx& ctx, const std::string& user_text, Style style) {
  CloudReply reply = run_cloud(
      *ctx.control, ctx.generation, ctx.engine.cfg, ctx.engine.credential, user_text, style,
      [&ctx](std::string_view piece) { ctx.emit_delta(std::string(piece)); }, ctx.limits);
  switch (reply.kind) {
    case CloudReply::Kind::Reply: ctx.emit_done(); break;
    case CloudReply::Kind::ContextTooLong: ctx.emit_error("contextTooLong"); break;
    // No event: whoever moved the generation on already knows that this run is over.
    case CloudReply::Kind::Cancelled: break;
    case CloudReply::Kind::Failed: ctx.emit_error(reply.text); break;
  }
}

void run_map_reduce(const RunCtx& ctx, const std::vector<std::string>& lines,
                    const std::string& context_line) {
  if (lines.empty()) {
    ctx.emit_delta("There are no messages to summarize.");
    ctx.emit_done();
    return;
  }
  const std::size_t budget = request_budget(ctx.engine.cfg);
  std::vector<std::string> chunks = chunk_lines(lines, budget);
  // A transcript that fits one request skips the notes and streams its summary directly, in the
  // shorter style.
  if (chunks.size() == 1) {
    stream_final(ctx, fmt::format(fmt::runtime(kSinglePassPrompt), context_line, chunks[0]),
                 Style::Brief);
    return;
  }
  auto notes = map_parts(ctx, chunks);
  // An empty result means the run was cancelled or its error has already been sent, so nothing
  // more is emitted here or after the merge.
  if (!notes) return;
  auto merged = merge_notes(ctx, std::move(*notes), budget);
  if (!merged) return;
  stream_final(ctx, fmt::format(fmt::runtime(kFinalPrompt), context_line, join(*merged)),
               Style::BriefLong);
}

}  // namespace qv::ai
