// The card of a link: Open Graph meta tags of a page's HTML, with the page title, the
// description meta tag and the host name to fall back on. Regular expressions run on RE2, in
// time linear in the page however hostile it is.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link_preview/url.h"
#include "util/json.h"

namespace re2 {
class RE2;
}

namespace qv::link_preview {

struct LinkPreview {
  std::string url;  // the page actually read, after redirects
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image_url;  // absolute
  std::optional<std::string> site_name;
};

json::Json to_json(const LinkPreview& preview);

// Patterns A (attribute before content) and B (content before attribute) for a meta tag whose
// `attribute` ("property" or "name") equals `key` literally; group 1 is the content value.
// A pattern that does not compile stops the program.
std::array<std::unique_ptr<re2::RE2>, 2> meta_regexes(std::string_view key,
                                                      std::string_view attribute);

// The content of <meta property="{key}" content="..."> (either order), unescaped.
std::optional<std::string> find_meta(std::string_view html, std::string_view key);

// Replaces &amp; &lt; &gt; &quot; &#39; &apos;, in this order; no other entity.
std::string html_unescape(std::string_view text);

// The card of a page, e.g. from
//   <meta property="og:title" content="Tea &amp; cake"><meta content="/t.png" property="og:image">
// the title "Tea & cake" and the image URL /t.png resolved against `final_url`.
LinkPreview parse_meta_tags(std::string_view html, const Url& final_url);

}  // namespace qv::link_preview
