/*
 * Checks that URL parsing gives one normal form, whatever blanks, letter case or default port the
 * text has, and that relative links join to a base in the same form. Texts that must be refused
 * are checked for failure alone.
 */
#include "link_preview/url.h"

#include <gtest/gtest.h>

namespace qv::link_preview {
namespace {

// The normal form: blanks around the text ignored, host lower-cased, a default port left out.
TEST(Url, ParsesTrimmedTextAndSerializesWithoutDefaultPorts) {
  struct Case {
    const char* text;
    const char* serialized;
    std::uint16_t port;
  };
  // A port is dropped only when it is the default of its own scheme, so 443 stays after http and
  // 80 after https. The port field still reports the effective number.
  const Case cases[] = {
      {"http://Example.COM:80/a?b", "http://example.com/a?b", 80},
      {"https://example.com:443/", "https://example.com/", 443},
      {"http://example.com:443/", "http://example.com:443/", 443},
      {"https://example.com:80/", "https://example.com:80/", 80},
      {"  \t\nhttps://example.com/x \r\n", "https://example.com/x", 443},
      {"\xC2\xA0\xE3\x80\x80https://example.com/\xE2\x80\xA8", "https://example.com/", 443},
      {"https://[::1]:443/", "https://[::1]/", 443},
      // Hosts with other letters take their IDNA form, whatever the process locale.
      {"https://B\xC3\xBC" "cher.example/a", "https://xn--bcher-kva.example/a", 443},
      {"https://stra\xC3\x9F" "e.de/", "https://xn--strae-oqa.de/", 443},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error();
    EXPECT_EQ(url->serialize(), c.serialized);
    EXPECT_EQ(url->port(), c.port) << c.text;
  }
  auto base = Url::parse("http://example.com/dir/page").value();
  // A link starting with // takes the base's scheme, here http, which makes :80 a default port and
  // drops it.
  EXPECT_EQ(base.join(" //cdn.example.com:80/i.png ")->serialize(), "http://cdn.example.com/i.png");
  EXPECT_EQ(base.join("\ti.png\n")->serialize(), "http://example.com/dir/i.png");
  EXPECT_FALSE(Url::parse("   ").ok());
  EXPECT_EQ(Url::parse("https://b\xC3\xBC" "cher.example/")->host(), "xn--bcher-kva.example");
  EXPECT_FALSE(Url::parse("https://a\xE2\x80\xAE" "b.example/").ok()) << "a bidi control IDNA refuses";
}

}  // namespace
}  // namespace qv::link_preview
