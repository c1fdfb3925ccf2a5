// libFuzzer target: the summary service's reply stream in both protocols. The first byte picks
// the protocol and the sizes of the pieces the body arrives in; the outcome and the pieces of
// text handed on must not depend on that split, and the reply is the pieces joined. Error
// bodies are read too.
#include "ai/cloud.h"
#include "ai/stream.h"
#include "fuzz_support.h"

#include <string>

namespace {

struct Outcome {
  qv::ai::CloudReply reply;
  std::string deltas;
};

// The body fed in pieces of 1 to `step` bytes (all at once when `step` is 0); the transfer
// ends without error unless `broken`.
Outcome read(bool anthropic, std::string_view body, std::size_t step, bool broken) {
  Outcome out;
  qv::ai::ReplyStream stream(
      anthropic, [] { return false; }, [&](std::string_view piece) { out.deltas += piece; });
  std::size_t n = 0;
  while (!body.empty()) {
    std::size_t take = step == 0 ? body.size() : 1 + (n++ * 7 + body.size()) % step;
    take = std::min(take, body.size());
    if (!stream.feed(body.substr(0, take))) break;
    body.remove_prefix(take);
  }
  out.reply = stream.finish(!broken);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view body = qv::fuzz::as_text(data + 1, size - 1);
  const bool anthropic = mode & 1;
  const bool broken = mode & 2;
  Outcome whole = read(anthropic, body, 0, broken);
  Outcome pieces = read(anthropic, body, 1 + (mode >> 2), broken);
  qv::fuzz::check(whole.reply.kind == pieces.reply.kind && whole.reply.text == pieces.reply.text,
                  "the outcome does not depend on how the body was split");
  qv::fuzz::check(whole.deltas == pieces.deltas, "the pieces of text do not depend on the split");
  if (whole.reply.kind == qv::ai::CloudReply::Kind::Reply) {
    qv::fuzz::check(whole.reply.text == whole.deltas, "the reply is its pieces joined");
  }
  (void)qv::ai::reply_from_error_status(400 + mode, std::string(body));
  return 0;
}
