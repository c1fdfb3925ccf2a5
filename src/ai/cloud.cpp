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

#include "ai/stream.h"
#include "platform/folders.h"
#include "util/files.h"
#include "util/json.h"

#ifndef QV_AI_ORIGIN
// Used only when the build defines no value of its own; at run time a non-empty environment
// variable still wins over it, see managed_cfg. managed_cfg appends "/ai" to it.
#define QV_AI_ORIGIN "https://summaries.quillvault.app"
#endif

namespace qv::ai {
namespace {

using json::Json;

// Of an error reply only this much is read; the size words and the message come early.
constexpr std::size_t kMaxErrorBody = 1u << 20;
// Compared with the size lstat reports, before anything is read; a larger file counts as no
// credential.
constexpr std::size_t kMaxCredentialFile = 64u << 10;

// Lets callers append a path that starts with '/' without doubling it: "a/b//" becomes "a/b". Text
// made only of slashes becomes empty.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Chooses the protocol for the path, headers, body and stream parser alike. A provider with
// another name gets the chat-completions form.
bool is_anthropic(const AiEngineCfg& cfg) { return cfg.provider == "anthropic"; }

// The body, members in alphabetical order at every level.
std::string request_body(const AiEngineCfg& cfg, std::string_view user_message) {
  Json body = Json::object();
  if (is_anthropic(cfg)) {
    // The Messages protocol requires a token limit; the other branch sends none.
    body["max_tokens"] = kMaxTokens;
    Json message = Json::object();
    message["content"] = user_message;
    message["role"] = "user";
    body["messages"] = Json::array({message});
    body["model"] = cfg.model;
    body["stream"] = true;
    // The system prompt is a top-level member here, while chat-completions takes it as the first
    // entry of "messages".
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
  // The stream's cancel check captures `this`, so a Transfer must stay where it was built: copying
  // or moving it would leave the check reading the old object. `control` is held by reference and
  // must outlive the transfer.
  Transfer(const AiControl& c, uint64_t g, bool anthropic,
           const std::function<void(std::string_view)>& on_delta)
      : control(c), generation(g),
        stream(anthropic, [this] { return control.current() != generation; }, on_delta) {}
  const AiControl& control;
  uint64_t generation;
  ReplyStream stream;
  CURL* easy = nullptr;

  long status = 0;  // 0 until the first body bytes
  std::string error_body;
  bool cancelled = false;  // seen by the progress callback
};

bool cancelled(const Transfer& t) { return t.control.current() != t.generation; }

// libcurl's write callback. Returning anything but `length` makes libcurl end the transfer with a
// write error, which is how both branches stop early.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // The status is known once body bytes arrive, so it is fetched on the first call and kept. It
  // decides whether the bytes are an error text or the reply stream.
  if (t.status == 0) curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status < 200 || t.status > 299) {
    // The subtraction cannot wrap, because the transfer ends once the limit is reached. With
    // 1,048,000 bytes held and 1,000 arriving, 576 are kept and 0 is returned; run_cloud still
    // reports by status, not by the write error.
    t.error_body.append(data, std::min(length, kMaxErrorBody - t.error_body.size()));
    return t.error_body.size() < kMaxErrorBody ? length : 0;
  }
  return t.stream.feed(std::string_view(data, length)) ? length : 0;
}

// libcurl calls this while connecting and waiting too, when on_body has nothing to run on. A
// non-zero return aborts the transfer, and the flag lets run_cloud tell that abort from a network
// failure.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!cancelled(t)) return 0;
  t.cancelled = true;
  return 1;
}

CloudReply failed(std::string value) { return {CloudReply::Kind::Failed, std::move(value)}; }

}  // namespace

AiEngineCfg managed_cfg() {
  const char* env = std::getenv("QUILLVAULT_AI_ORIGIN");
  // A variable that is set but empty counts as unset here, unlike the key variable in
  // service_credential.
  std::string origin = env && *env ? env : QV_AI_ORIGIN;
  return AiEngineCfg{"cloud", "anthropic", without_trailing_slashes(origin) + "/ai",
                     "claude-haiku-4-5"};
}

std::string service_credential() {
  // A set but empty variable gives an empty credential and the file is not consulted.
  if (const char* env = std::getenv("QUILLVAULT_AI_KEY")) return env;
  auto dir = platform::app_config_dir();
  if (!dir) return "";
  std::filesystem::path file = *dir / "ai-service-key";
  struct stat st{};
  // lstat does not follow a symbolic link, so a link fails the regular-file test. The mask 077
  // covers every group and other bit: 0600 and 0400 pass, 0640 does not. `st` is read only after
  // lstat succeeded.
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxCredentialFile) {
    return "";
  }
  auto text = util::read_file(file);
  if (!text) return "";
  // Without a line feed, find answers npos and the whole text is taken. A file holding "abc\r\n"
  // gives "abc" once the carriage return is dropped.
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
  // libcurl keeps a pointer to these bytes instead of copying them, so `body` has to live until
  // curl_easy_perform returns.
  std::string body = request_body(cfg, user_message);

  // A credential that would end its header line would smuggle headers into the request.
  if (credential.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    // Answered before any connection is made. The explicit length 3 in the search set is needed
    // for the zero byte to be part of it.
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
    // curl_slist_append copies the text. On failure it answers null and leaves the existing list
    // alone, so the list has to be freed here, before a unique_ptr owns it.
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
  // The && chain stops at the first option libcurl refuses, so no request goes out half
  // configured. NOSIGNAL matters because this runs on pool threads, and the explicit body size
  // means the body is not measured by its terminating zero.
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

  // Blocks for the whole transfer; on_body and on_progress run inside this call on the same
  // thread, so Transfer needs no lock.
  CURLcode code = curl_easy_perform(e);
  // Tested first: a cancelled transfer also ends with a libcurl error and would otherwise be
  // reported as a failure.
  if (t.cancelled || t.stream.cancelled()) return {CloudReply::Kind::Cancelled, ""};
  // A response without a body never reaches on_body, so a 401 with an empty body gets its status
  // only here.
  if (t.status == 0) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status != 0 && (t.status < 200 || t.status > 299)) {
    return reply_from_error_status(t.status, t.error_body);
  }
  // Still 0 means no HTTP response came at all, for instance after a refused connection or a
  // failed name lookup.
  if (t.status == 0) return failed("cloudUnreachable");
  // The status is 2xx here; the stream settles the outcome, told whether the transfer itself ended
  // cleanly.
  return t.stream.finish(code == CURLE_OK);
}

}  // namespace qv::ai
