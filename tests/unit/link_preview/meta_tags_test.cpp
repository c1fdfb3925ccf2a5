/*
 * Runs the HTML metadata functions over literal snippets and compares whole results. The groups
 * build on one another: entity decoding, then the lookup of one property tag, then the full page
 * parse, which adds fallbacks and resolves image links against a base URL. Parsed pages are
 * compared as JSON text, so a null field and an empty one stay distinct.
 */
#include "link_preview/meta_tags.h"

#include <gtest/gtest.h>

namespace qv::link_preview {
namespace {

Url base(const char* text = "https://news.example/a/b.html?q=1") { return Url::parse(text).value(); }

TEST(HtmlUnescape, ReplacesSixEntitiesInOrderAndNoOther) {
  struct Case {
    const char* text;
    const char* plain;
  } cases[] = {
      {"Tea &amp; cake", "Tea & cake"},
      {"&amp;lt;", "<"},  // the ampersand entity first, so the result is replaced again
      {"&lt;b&gt; &quot;x&quot; &#39;y&#39; &apos;z&apos;", "<b> \"x\" 'y' 'z'"},
      {"&#x27; &#8217; &nbsp; &AMP;", "&#x27; &#8217; &nbsp; &AMP;"},
      {"&amp;amp;", "&amp;"},  // one pass per entity
      {"&&amp;&", "&&&"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_unescape(c.text), c.plain) << c.text;
}

// A value ends at the first quote of either kind, so "It's cut" gives It, while &#39; is decoded
// after the match and survives. Unicode blanks such as U+3000 and U+00A0 separate attributes, but
// a letter glued to the front of property stops the match.
TEST(FindMeta, FindsPropertyTagsInEitherOrder) {
  struct Case {
    const char* html;
    // nullopt means that no tag matched; a matching tag with empty content gives an empty string.
    std::optional<std::string> title;
  } cases[] = {
      {R"(<meta property="og:title" content="Plain">)", "Plain"},
      {R"(<META PROPERTY='OG:TITLE' CONTENT='Upper'>)", "Upper"},
      {R"(<meta content="Reversed" property="og:title">)", "Reversed"},
      {"<meta\n  property = \"og:title\"\n  content =\n\"Spread\">", "Spread"},
      {"<meta\xe3\x80\x80property\xc2\xa0=\xe2\x80\x83'og:title' content='Wide spaces'>",
       "Wide spaces"},
      {R"(<meta data-x="1" property="og:title" id=t content="Between">)", "Between"},
      {R"(<meta property="og:title" content="">)", ""},
      {R"(<meta property="og:title" content="It's cut">)", "It"},
      {R"(<meta property="og:title" content="It&#39;s whole">)", "It's whole"},
      {R"(<meta name="og:title" content="Name is not property">)", std::nullopt},
      {R"(<meta property="og:titles" content="Other key">)", std::nullopt},
      {R"(<meta property="ogXtitle" content="Dot is literal">)", std::nullopt},
      {R"(<meta xproperty="og:title" content="Glued">)", std::nullopt},
      {"<meta \xc3\xa9property=\"og:title\" content=\"After a letter\">", std::nullopt},
      {R"(<meta property="og:title"content="No space">)", "No space"},
      {R"(<meta property="og:title"> <meta content="Two tags">)", std::nullopt},
      {R"(<meta property="og:title" content="First"><meta property="og:title" content="Second">)",
       "First"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_meta(c.html, "og:title"), c.title) << c.html;
}

// An og: tag wins even when it is empty or comes after the plain tag. The title element is
// trimmed, U+3000 included, and counts as null when only blanks remain, while a description keeps
// its spaces.
TEST(ParseMetaTags, FallsBackToTitleDescriptionAndHost) {
  struct Case {
    const char* html;
    const char* json;
  } cases[] = {
      {R"(<meta property="og:title" content="T &amp; C"><meta property="og:description" content="D">)"
       R"(<meta content="/i.png" property="og:image"><meta property="og:site_name" content="S">)",
       R"({"url":"https://news.example/a/b.html?q=1","title":"T & C","description":"D",)"
       R"("image_url":"https://news.example/i.png","site_name":"S"})"},
      {"<html><head><TITLE lang=en>\n  Only &amp;lt;title&gt; \xe3\x80\x80</title></head>",
       R"({"url":"https://news.example/a/b.html?q=1","title":"Only <title>","description":null,)"
       R"("image_url":null,"site_name":"news.example"})"},
      {"<title> \t </title><meta name=\"description\" content=\" keep spaces \">",
       R"({"url":"https://news.example/a/b.html?q=1","title":null,"description":" keep spaces ",)"
       R"("image_url":null,"site_name":"news.example"})"},
      {R"(<meta property="og:title" content="">)"
       R"(<meta name="description" content="N"><meta property="og:description" content="OG">)",
       R"({"url":"https://news.example/a/b.html?q=1","title":"","description":"OG",)"
       R"("image_url":null,"site_name":"news.example"})"},
      {R"(<meta property="og:image" content="//cdn.example/x.png">)",
       R"({"url":"https://news.example/a/b.html?q=1","title":null,"description":null,)"
       R"("image_url":"https://cdn.example/x.png","site_name":"news.example"})"},
      {R"(<meta property="og:image" content="x.png">)",
       R"({"url":"https://news.example/a/b.html?q=1","title":null,"description":null,)"
       R"("image_url":"https://news.example/a/x.png","site_name":"news.example"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(parse_meta_tags(c.html, base())).dump(), c.json) << c.html;
}

// Each of the 20000 copies is a 35-character tag without a quoted content value, 700000 characters
// in all. Matching that rescanned the rest of the page from each start would take time growing
// with the square of that length.
TEST(MetaRegexes, StayLinearOnAHostilePage) {
  std::string page;
  for (int i = 0; i < 20000; ++i) page += "<meta property=\"og:title\" content= ";
  EXPECT_EQ(find_meta(page, "og:title"), std::nullopt);
}

}  // namespace
}  // namespace qv::link_preview
