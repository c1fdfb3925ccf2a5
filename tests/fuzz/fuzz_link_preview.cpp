// libFuzzer target: link previews. The input is a page URL, a reference and a page's HTML
// (NUL between them). A URL that parses is a fixed point of serialize-then-parse with the same
// parts, and so is what it resolves a reference to; the card's image is an absolute URL.
#include "fuzz_support.h"
#include "link_preview/meta_tags.h"
#include "link_preview/url.h"
#include "util/json.h"

#include <string>

namespace {

using qv::link_preview::Url;

// Serializing and parsing again changes nothing.
void check_stable(const Url& url) {
  std::string text = url.serialize();
  qv::fuzz::check(!text.empty(), "a parsed URL serializes");
  auto again = Url::parse(text);
  qv::fuzz::check(again.ok(), "a serialized URL parses");
  qv::fuzz::check(again->serialize() == text, "serialize(parse(serialize(u))) == serialize(u)");
  qv::fuzz::check(
      again->scheme() == url.scheme() && again->host() == url.host() && again->port() == url.port(),
      "the parts survive serialize-then-parse");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = qv::fuzz::split(qv::fuzz::as_text(data, size), 3);
  auto base = Url::parse(parts[0]);
  if (!base) base = Url::parse("https://example.com/a/b.html");
  check_stable(*base);
  if (auto joined = base->join(parts[1])) check_stable(*joined);
  auto preview = qv::link_preview::parse_meta_tags(parts[2], *base);
  if (preview.image_url)
    qv::fuzz::check(Url::parse(*preview.image_url).ok(), "the image URL is absolute");
  (void)qv::json::dump_compact(qv::link_preview::to_json(preview));
  qv::fuzz::check(qv::link_preview::html_unescape(parts[2]).size() <= parts[2].size(),
                  "unescaping never lengthens the text");
  return 0;
}
