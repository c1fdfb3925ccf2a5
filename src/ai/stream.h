// The summarisation service's reply as its body arrives: the bytes cut into lines, each
// server-sent event read in the Anthropic Messages protocol or the chat-completions protocol,
// and the outcome once the transfer ends. Apart from the transfer so that any split of the body
// into pieces can be replayed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::ai {

struct CloudReply;

// The longest reply asked for, in tokens ("max_tokens" of the Messages protocol).
inline constexpr int kMaxTokens = 1024;

// Reads one reply stream, e.g. (Anthropic, then chat completions)
//   data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}
//   data: {"choices":[{"delta":{"content":"Hi"},"finish_reason":null}]}
// `cancelled` is asked before each line; `on_delta` gets each non-empty piece of text.
class ReplyStream {
 public:
  ReplyStream(bool anthropic, std::function<bool()> cancelled,
              std::function<void(std::string_view)> on_delta);

  // Takes the next bytes of the body; false when reading is to stop (end marker, error event,
  // a line that is not UTF-8 or longer than 16 MiB, cancellation).
  bool feed(std::string_view bytes);

  bool cancelled() const { return cancelled_; }

  // The outcome once the transfer is over, `transfer_ok` when it ended without error (a last
  // line without a line feed is read then). A reply that broke off before the protocol's end
  // marker is "cloudUnreachable"; one that sent no text at all, or more than a reply can hold,
  // is "cloudFailed".
  CloudReply finish(bool transfer_ok);

 private:
  bool on_line(std::string_view line);
  bool on_data(std::string_view data);

  bool anthropic_;
  std::function<bool()> is_cancelled_;
  std::function<void(std::string_view)> on_delta_;
  std::string pending_;  // bytes of the line being received
  std::string reply_;
  bool complete_ = false;  // the protocol's end marker (or a finish reason) was seen
  bool stopped_ = false;   // the stream was ended here: end marker, error event, bad line
  bool cancelled_ = false;
  bool broken_ = false;                     // a line could not be read
  bool too_long_ = false;                   // the reply went past its caps
  std::size_t data_lines_ = 0;
  std::optional<std::string> error_event_;  // the error value of an error event
};

// The outcome of an error status, from the start of its body. A refused credential (401, 403)
// and a rate limit (429) are known by their status first, whatever the body says.
CloudReply reply_from_error_status(long status, const std::string& body);

}  // namespace qv::ai
