// The streaming client on libcurl. The body is cut into lines as it arrives and each line is
// handled inside the write callback, so a piece of text reaches the caller before the next
// line is read; the progress callback ends a transfer whose run was cancelled.
#include "ai/cloud.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/folders.h"
#include "util/files.h"
#include "util/json.h"
#include "util/unicode.h"
#include "util/utf8.h"

#ifndef QV_AI_ORIGIN
#define QV_AI_ORIGIN "https://summaries.quillvault.app"
#endif

namespace qv::ai {
namespace {

using json::Json;

// A line longer than this is not a server-sent event of either protocol: the stream is broken.
constexpr std::size_t kMaxLine = 16u << 20;
// Of an error reply only this much is read; the size words and the message come early.
constexpr std::size_t kMaxErrorBody = 1u << 20;
constexpr std::size_t kMaxCredentialFile = 64u << 10;
// A reply is at most kMaxTokens long. The caps below are generous multiples of it (a token is a
// few bytes, a piece at least one token), so that a service that never stops sends neither
// memory nor events without bound.
constexpr int kMaxTokens = 1024;
constexpr std::size_t kMaxReplyBytes = kMaxTokens * 64;
constexpr std::size_t kMaxDataLines = kMaxTokens * 16;

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool is_anthropic(const AiEngineCfg& cfg) { return cfg.provider == "anthropic"; }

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

std::optional<std::string> text_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* v = at(value, path);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The body, members in alphabetical order at every level.
std::string request_body(const AiEngineCfg& cfg, std::string_view user_message) {
  Json body = Json::object();
  if (is_anthropic(cfg)) {
    body["max_tokens"] = kMaxTokens;
    Json message = Json::object();
    message["content"] = user_message;
    message["role"] = "user";
    body["messages"] = Json::array({message});
    body["model"] = cfg.model;
    body["stream"] = true;
    body["system"] = kSystemPrompt;
  } else {
    Json system = Json::object();
    system["content"] = kSystemPrompt;
    system["role"] = "system";
    Json user = Json::object();
    user["content"] = user_message;
    user["role"] = "user";
    body["messages"] = Json::array({system, user});
    body["model"] = cfg.model;
    body["stream"] = true;
  }
  return json::dump_compact(body);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// What the callbacks of one transfer share with run_cloud.
struct Transfer {
  Transfer(const AiControl& c, uint64_t g, bool a, const std::function<void(std::string_view)>& d)
      : control(c), generation(g), anthropic(a), on_delta(d) {}
  const AiControl& control;
  uint64_t generation;
  bool anthropic;
  const std::function<void(std::string_view)>& on_delta;
  CURL* easy = nullptr;

  long status = 0;  // 0 until the first body bytes
  std::string pending;  // bytes of the line being received
  std::string error_body;
  std::string reply;
  bool complete = false;  // the protocol's end marker (or a finish reason) was seen
  bool stopped = false;   // the stream was ended here: end marker, error event, bad line
  bool cancelled = false;
  bool broken = false;    // a line could not be read
  bool too_long = false;  // the reply went past its caps
  std::size_t data_lines = 0;
  std::optional<std::string> error_event;  // the error value of an error event
};

bool cancelled(const Transfer& t) { return t.control.current() != t.generation; }

// One data line of the stream: returns false when the stream ends with it.
bool on_data(Transfer& t, std::string_view data) {
  std::string rest = util::trim(data);
  if (rest == "[DONE]") {
    t.complete = true;
    return false;
  }
  if (++t.data_lines > kMaxDataLines) {
    t.too_long = true;
    return false;
  }
  auto event = json::parse_strict(rest);
  if (!event) return true;
  const Json* type = json::member(*event, "type");
  bool is_error = type && type->is_string() && *type == "error";
  // Chat-completions servers send errors inside the stream as {"error":{...}} without a type.
  if (!t.anthropic && !is_error) {
    const Json* error = json::member(*event, "error");
    is_error = error && !error->is_null();
  }
  if (is_error) {
    auto message = text_at(*event, {"error", "message"});
    t.error_event = message ? "provider:" + *message : "cloudFailed";
    return false;
  }
  auto piece = t.anthropic ? text_at(*event, {"delta", "text"})
                           : text_at(*event, {"choices", "0", "delta", "content"});
  if (piece && !piece->empty()) {
    if (t.reply.size() + piece->size() > kMaxReplyBytes) {
      t.too_long = true;
      return false;
    }
    t.reply += *piece;
    t.on_delta(*piece);
  }
  if (t.anthropic && type && type->is_string() && *type == "message_stop") {
    t.complete = true;
    return false;
  }
  if (!t.anthropic) {
    const Json* finish = at(*event, {"choices", "0", "finish_reason"});
    if (finish && finish->is_string()) t.complete = true;
  }
  return true;
}

// One line of the stream, its line feed (and a carriage return before it) removed: returns
// false when reading is to stop.
bool on_line(Transfer& t, std::string_view line) {
  if (cancelled(t)) {
    t.cancelled = true;
    return false;
  }
  if (!util::is_valid_utf8(line)) {
    t.broken = true;
    return false;
  }
  if (line.size() < 5 || !line.starts_with("data:")) return true;
  return on_data(t, line.substr(5));
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.status == 0) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status < 200 || t.status > 299) {
    t.error_body.append(data, std::min(length, kMaxErrorBody - t.error_body.size()));
    return t.error_body.size() < kMaxErrorBody ? length : 0;
  }
  std::string_view bytes(data, length);
  while (!bytes.empty()) {
    auto feed = bytes.find('\n');
    if (feed == std::string_view::npos) {
      t.pending.append(bytes);
      if (t.pending.size() > kMaxLine) {
        t.broken = true;
        t.stopped = true;
        return 0;
      }
      break;
    }
    t.pending.append(bytes.substr(0, feed));
    bytes.remove_prefix(feed + 1);
    if (!t.pending.empty() && t.pending.back() == '\r') t.pending.pop_back();
    bool go_on = on_line(t, t.pending);
    t.pending.clear();
    if (!go_on) {
      t.stopped = true;
      return 0;
    }
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!cancelled(t)) return 0;
  t.cancelled = true;
  return 1;
}

// The outcome of an error status, from its body. A refused credential and a rate limit are
// known by their status first: their messages ("maximum tokens per minute") are no size
// refusal, and a run that split the conversation on them would only ask again and again.
CloudReply from_error_status(long status, const std::string& body) {
  if (status == 401 || status == 403) return {CloudReply::Kind::Failed, "cloudAuth"};
  if (status == 429) return {CloudReply::Kind::Failed, "cloudRateLimited"};
  std::optional<std::string> message;
  if (auto parsed = json::parse_strict(body)) message = text_at(*parsed, {"error", "message"});
  std::string lowered = util::to_lower(body);
  for (std::string_view word : {"context", "too long", "maximum"}) {
    if (lowered.find(word) != std::string::npos) return {CloudReply::Kind::ContextTooLong, ""};
  }
  if (message) return {CloudReply::Kind::Failed, "provider:" + *message};
  return {CloudReply::Kind::Failed, "cloudFailed"};
}

CloudReply failed(std::string value) { return {CloudReply::Kind::Failed, std::move(value)}; }

}  // namespace

AiEngineCfg managed_cfg() {
  const char* env = std::getenv("QUILLVAULT_AI_ORIGIN");
  std::string origin = env && *env ? env : QV_AI_ORIGIN;
  return AiEngineCfg{"cloud", "anthropic", without_trailing_slashes(origin) + "/ai",
                     "claude-haiku-4-5"};
}

std::string service_credential() {
  if (const char* env = std::getenv("QUILLVAULT_AI_KEY")) return env;
  auto dir = platform::app_config_dir();
  if (!dir) return "";
  std::filesystem::path file = *dir / "ai-service-key";
  struct stat st{};
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxCredentialFile) {
    return "";
  }
  auto text = util::read_file(file);
  if (!text) return "";
  std::string key = text->substr(0, text->find('\n'));
  if (!key.empty() && key.back() == '\r') key.pop_back();
  return key;
}

CloudReply run_cloud(const AiControl& control, uint64_t generation, const AiEngineCfg& cfg,
                     const std::string& credential, std::string_view user_text, Style style,
                     const std::function<void(std::string_view)>& on_delta,
                     const CloudLimits& limits) {
  std::string user_message = std::string(user_text) + std::string(style_suffix(style));
  const bool anthropic = is_anthropic(cfg);
  std::string url = without_trailing_slashes(cfg.base_url) +
                    (anthropic ? "/v1/messages" : "/v1/chat/completions");
  std::string body = request_body(cfg, user_message);

  // A credential that would end its header line would smuggle headers into the request.
  if (credential.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return failed("cloudAuth");
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failed("cloudFailed");
  curl_slist* raw = nullptr;
  std::vector<std::string> headers;
  if (anthropic) {
    headers = {"x-api-key: " + credential, "anthropic-version: 2023-06-01"};
  } else {
    headers = {"authorization: Bearer " + credential};
  }
  // "Expect:" and "Accept:" drop libcurl's own: no 100-continue wait before a large body.
  headers.insert(headers.end(), {"content-type: application/json", "Expect:", "Accept:"});
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(raw, h.c_str());
    if (!next) {
      curl_slist_free_all(raw);
      return failed("cloudFailed");
    }
    raw = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw);

  Transfer t{control, generation, anthropic, on_delta};
  t.easy = easy.get();
  CURL* e = easy.get();
  bool set = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOPROXY, "*") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_TIMEOUT, 0L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count())) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!set) return failed("cloudFailed");

  CURLcode code = curl_easy_perform(e);
  if (t.cancelled) return {CloudReply::Kind::Cancelled, ""};
  if (t.status == 0) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status != 0 && (t.status < 200 || t.status > 299)) {
    return from_error_status(t.status, t.error_body);
  }
  if (t.status == 0) return failed("cloudUnreachable");
  if (code == CURLE_OK && !t.stopped && !t.pending.empty()) {
    // The last line had no line feed.
    std::string last = std::move(t.pending);
    if (!last.empty() && last.back() == '\r') last.pop_back();
    on_line(t, last);
    if (t.cancelled) return {CloudReply::Kind::Cancelled, ""};
  }
  if (t.error_event) return failed(*t.error_event);
  if (t.too_long) return failed("cloudFailed");
  // The service answered but sent no text (pings only, an error object as the whole body).
  if (t.reply.empty()) return failed("cloudFailed");
  bool clean_end = code == CURLE_OK || (t.stopped && !t.broken);
  if (!clean_end || t.broken || !t.complete) return failed("cloudUnreachable");
  return {CloudReply::Kind::Reply, std::move(t.reply)};
}

}  // namespace qv::ai
