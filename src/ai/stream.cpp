// Lines and events of the reply stream, with no transfer of its own: the client hands over the
// body bytes as libcurl delivers them.
#include "ai/stream.h"

#include "ai/cloud.h"
#include "util/json.h"
#include "util/unicode.h"
#include "util/utf8.h"

#include <initializer_list>

namespace qv::ai {
namespace {

using json::Json;

// A line longer than this is not a server-sent event of either protocol: the stream is broken.
constexpr std::size_t kMaxLine = 16u << 20;
// Generous multiples of the token budget (a token is a few bytes, a piece at least one token),
// so that a service that never stops sends neither memory nor events without bound.
constexpr std::size_t kMaxReplyBytes = kMaxTokens * 64;
constexpr std::size_t kMaxDataLines = kMaxTokens * 16;

// The member at `path` of nested objects and arrays (numbers index arrays), or null.
const Json* at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* v = &value;
  for (std::string_view step : path) {
    if (v->is_object()) {
      v = json::member(*v, step);
    } else if (v->is_array() && step == "0") {
      v = v->empty() ? nullptr : &(*v)[0];
    } else {
      return nullptr;
    }
    if (!v) return nullptr;
  }
  return v;
}

std::optional<std::string> text_at(const Json& value,
                                   std::initializer_list<std::string_view> path) {
  const Json* v = at(value, path);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

CloudReply failed(std::string value) { return {CloudReply::Kind::Failed, std::move(value)}; }

}  // namespace

ReplyStream::ReplyStream(bool anthropic, std::function<bool()> cancelled,
                         std::function<void(std::string_view)> on_delta)
    : anthropic_(anthropic), is_cancelled_(std::move(cancelled)), on_delta_(std::move(on_delta)) {}

// One data line of the stream: returns false when the stream ends with it.
bool ReplyStream::on_data(std::string_view data) {
  std::string rest = util::trim(data);
  if (rest == "[DONE]") {
    complete_ = true;
    return false;
  }
  if (++data_lines_ > kMaxDataLines) {
    too_long_ = true;
    return false;
  }
  auto event = json::parse_strict(rest);
  if (!event) return true;
  const Json* type = json::member(*event, "type");
  bool is_error = type && type->is_string() && *type == "error";
  // Chat-completions servers send errors inside the stream as {"error":{...}} without a type.
  if (!anthropic_ && !is_error) {
    const Json* error = json::member(*event, "error");
    is_error = error && !error->is_null();
  }
  if (is_error) {
    auto message = text_at(*event, {"error", "message"});
    error_event_ = message ? "provider:" + *message : "cloudFailed";
    return false;
  }
  auto piece = anthropic_ ? text_at(*event, {"delta", "text"})
                          : text_at(*event, {"choices", "0", "delta", "content"});
  if (piece && !piece->empty()) {
    if (reply_.size() + piece->size() > kMaxReplyBytes) {
      too_long_ = true;
      return false;
    }
    reply_ += *piece;
    on_delta_(*piece);
  }
  if (anthropic_ && type && type->is_string() && *type == "message_stop") {
    complete_ = true;
    return false;
  }
  if (!anthropic_) {
    const Json* finish = at(*event, {"choices", "0", "finish_reason"});
    if (finish && finish->is_string()) complete_ = true;
  }
  return true;
}

// One line of the stream, its line feed (and a carriage return before it) removed: returns
// false when reading is to stop.
bool ReplyStream::on_line(std::string_view line) {
  if (is_cancelled_()) {
    cancelled_ = true;
    return false;
  }
  if (!util::is_valid_utf8(line)) {
    broken_ = true;
    return false;
  }
  if (line.size() < 5 || !line.starts_with("data:")) return true;
  return on_data(line.substr(5));
}

bool ReplyStream::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto feed = bytes.find('\n');
    if (feed == std::string_view::npos) {
      pending_.append(bytes);
      if (pending_.size() > kMaxLine) {
        broken_ = true;
        stopped_ = true;
        return false;
      }
      break;
    }
    pending_.append(bytes.substr(0, feed));
    bytes.remove_prefix(feed + 1);
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    bool go_on = on_line(pending_);
    pending_.clear();
    if (!go_on) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

CloudReply ReplyStream::finish(bool transfer_ok) {
  if (transfer_ok && !stopped_ && !pending_.empty()) {
    // The last line had no line feed.
    std::string last = std::move(pending_);
    pending_.clear();
    if (!last.empty() && last.back() == '\r') last.pop_back();
    on_line(last);
  }
  if (cancelled_) return {CloudReply::Kind::Cancelled, ""};
  if (error_event_) return failed(*error_event_);
  if (too_long_) return failed("cloudFailed");
  // The service answered but sent no text (pings only, an error object as the whole body).
  if (reply_.empty()) return failed("cloudFailed");
  bool clean_end = transfer_ok || (stopped_ && !broken_);
  if (!clean_end || broken_ || !complete_) return failed("cloudUnreachable");
  return {CloudReply::Kind::Reply, std::move(reply_)};
}

// A 429 is never read as a size refusal: its messages ("maximum tokens per minute") would make a
// run split the conversation and only ask again and again.
CloudReply reply_from_error_status(long status, const std::string& body) {
  std::optional<std::string> message;
  if (auto parsed = json::parse_strict(body)) message = text_at(*parsed, {"error", "message"});
  if (status != 429) {
    std::string lowered = util::to_lower(body);
    for (std::string_view word : {"context", "too long", "maximum"}) {
      if (lowered.find(word) != std::string::npos) return {CloudReply::Kind::ContextTooLong, ""};
    }
  }
  if (message) return {CloudReply::Kind::Failed, "provider:" + *message};
  if (status == 401 || status == 403) return {CloudReply::Kind::Failed, "cloudAuth"};
  if (status == 429) return {CloudReply::Kind::Failed, "cloudRateLimited"};
  return {CloudReply::Kind::Failed, "cloudFailed"};
}

}  // namespace qv::ai
