// Meta tags and the title of a page, and the entities they may hold.
#include "link_preview/meta_tags.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "util/unicode.h"

namespace qv::link_preview {
namespace {

// RE2's \s is ASCII only; the patterns mean Unicode White_Space.
constexpr std::string_view kSpace =
    "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]*";
// RE2's \b knows only ASCII word characters. Every \b of the patterns stands before a word, so
// it is written as "the character before is not a word character" (letters, marks, decimal
// digits, connector punctuation, the joiners) and not '>' either, as [^>]* precedes it.
constexpr std::string_view kNotWord = "[^>\\pL\\p{Nl}\\pM\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}]";
constexpr std::string_view kQuote = "[\"']";
constexpr std::string_view kValue = "([^\"']*)";

// Applied in this order, each to the text the one before produced.
constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
    {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"},
};

std::unique_ptr<re2::RE2> compile(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  auto regex = std::make_unique<re2::RE2>(pattern, options);
  if (!regex->ok()) {
    std::fprintf(stderr, "link preview pattern does not compile: %s\n", regex->error().c_str());
    std::abort();
  }
  return regex;
}

std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out += piece;
  return out;
}

std::optional<std::string> first_group(std::string_view text, const re2::RE2& regex) {
  std::string group;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), regex, &group)) {
    return std::nullopt;
  }
  return group;
}

// The patterns of one tag, compiled at its first use: their Unicode classes take milliseconds
// to compile, far longer than a page takes to match. The keys come from this file only.
const std::array<std::unique_ptr<re2::RE2>, 2>& cached_meta_regexes(std::string_view key,
                                                                    std::string_view attribute) {
  using Patterns = std::array<std::unique_ptr<re2::RE2>, 2>;
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, Patterns, std::less<>> compiled;
  std::lock_guard hold(mutex);
  auto name = std::pair{std::string(key), std::string(attribute)};
  auto found = compiled.find(name);
  if (found == compiled.end()) found = compiled.emplace(name, meta_regexes(key, attribute)).first;
  return found->second;  // never erased: the reference outlives the lock
}

std::optional<std::string> find_tag(std::string_view html, std::string_view key,
                                    std::string_view attribute) {
  for (const auto& regex : cached_meta_regexes(key, attribute)) {
    if (auto value = first_group(html, *regex)) return html_unescape(*value);
  }
  return std::nullopt;
}

std::optional<std::string> title_element(std::string_view html) {
  static const auto title = compile("(?is)<title[^>]*>(.*?)</title>");
  auto text = first_group(html, *title);
  if (!text) return std::nullopt;
  std::string unescaped = html_unescape(util::trim(*text));
  if (unescaped.empty()) return std::nullopt;
  return unescaped;
}

std::optional<std::string> absolute_image(const std::optional<std::string>& reference,
                                          const Url& final_url) {
  if (!reference) return std::nullopt;
  auto image = final_url.join(*reference);
  if (!image) return std::nullopt;
  return image->serialize();
}

std::string replace_all(const std::string& text, std::string_view entity, std::string_view by) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, from)) {
    out.append(text, from, at - from).append(by);
    from = at + entity.size();
  }
  return out.append(text, from);
}

}  // namespace

json::Json to_json(const LinkPreview& preview) {
  json::Json out = json::Json::object();
  out["url"] = preview.url;
  out["title"] = json::nullable(preview.title);
  out["description"] = json::nullable(preview.description);
  out["image_url"] = json::nullable(preview.image_url);
  out["site_name"] = json::nullable(preview.site_name);
  return out;
}

std::array<std::unique_ptr<re2::RE2>, 2> meta_regexes(std::string_view key,
                                                      std::string_view attribute) {
  const std::string quoted_key = re2::RE2::QuoteMeta(re2::StringPiece(key.data(), key.size()));
  const std::string attribute_is =
      concat({attribute, kSpace, "=", kSpace, kQuote, quoted_key, kQuote});
  const std::string content_is = concat({"content", kSpace, "=", kSpace, kQuote, kValue, kQuote});
  const std::string after_quote = concat({"(?:[^>]*", kNotWord, ")?"});
  const std::string after_meta = concat({"(?is)<meta[^>]*", kNotWord});
  return {compile(concat({after_meta, attribute_is, after_quote, content_is})),
          compile(concat({after_meta, content_is, after_quote, attribute_is}))};
}

std::optional<std::string> find_meta(std::string_view html, std::string_view key) {
  return find_tag(html, key, "property");
}

std::string html_unescape(std::string_view text) {
  std::string out(text);
  for (auto [entity, by] : kEntities) out = replace_all(out, entity, by);
  return out;
}

LinkPreview parse_meta_tags(std::string_view html, const Url& final_url) {
  LinkPreview preview;
  preview.title = find_meta(html, "og:title");
  if (!preview.title) preview.title = title_element(html);
  preview.description = find_meta(html, "og:description");
  if (!preview.description) preview.description = find_tag(html, "description", "name");
  preview.image_url = absolute_image(find_meta(html, "og:image"), final_url);
  preview.site_name = find_meta(html, "og:site_name");
  if (!preview.site_name) preview.site_name = final_url.host();
  preview.url = final_url.serialize();
  return preview;
}

}  // namespace qv::link_preview
