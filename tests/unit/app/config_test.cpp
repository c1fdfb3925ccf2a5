// The built-in configuration: windows, the capability of window "main", the opener's scope.
#include "app/config.h"

#include <gtest/gtest.h>

namespace qv::app {
namespace {

TEST(AppConfig, NamesWindowsAndUpdater) {
  auto c = build_app_config();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->product_name, "Quillvault");
  EXPECT_EQ(c->version, "1.1.0");
  EXPECT_EQ(c->identifier, "com.quillvault.app");
  // ASSERT rather than EXPECT, because the next lines index both entries. The order is fixed too:
  // main first, splash second.
  ASSERT_EQ(c->windows.size(), 2u);
  const WindowConfig& main = c->windows[0];
  const WindowConfig& splash = c->windows[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1300, 860));
  EXPECT_EQ(main.min_size, std::optional(std::pair(780, 650)));
  // The main window starts hidden while the splash window starts visible, so at launch just the
  // splash shows.
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.decorated && main.resizable && !main.centered);
  EXPECT_EQ(splash.label, "splashscreen");
  EXPECT_EQ(splash.page, "splashscreen.html");
  EXPECT_EQ(std::pair(splash.width, splash.height), std::pair(360, 360));
  // The splash window can't be resized, so it carries no minimum size.
  EXPECT_FALSE(splash.min_size);
  EXPECT_TRUE(splash.visible && !splash.decorated && !splash.resizable && splash.centered);
  EXPECT_EQ(main.title, "Quillvault");
  EXPECT_EQ(splash.title, "Quillvault");

  ASSERT_EQ(c->updater.endpoints.size(), 1u);
  // Just the scheme and the file name are pinned, which leaves the host and path free to change
  // without touching this test.
  EXPECT_TRUE(c->updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c->updater.endpoints[0].ends_with("/latest.json"));
  // A length check catches a key that was cut or padded, not one swapped for another of the same
  // length.
  EXPECT_EQ(c->updater.pubkey.size(), 152u);
}

TEST(AppConfig, OnlyWindowMainHoldsTheCapability) {
  auto c = build_app_config();
  ASSERT_TRUE(c);
  struct Case {
    const char* window;
    const char* function;
    bool allowed;
  };
  // The refusals cover three causes: a window without the capability, a function main was not
  // granted, and a granted name in the wrong case, as "Message" for "message".
  const Case cases[] = {
      {"main", "plugin:dialog|message", true},
      {"main", "plugin:dialog|open", true},
      {"main", "plugin:dialog|save", true},
      {"main", "plugin:opener|open_url", true},
      {"main", "plugin:opener|reveal_item_in_dir", true},
      {"main", "plugin:event|listen", true},
      {"splashscreen", "plugin:dialog|message", false},
      {"splashscreen", "plugin:event|listen", false},
      {"main", "plugin:updater|check", false},
      {"main", "plugin:window-state|save_window_state", false},
      {"main", "plugin:dialog|Message", false},
      {"other", "plugin:app|version", false},
  };
  for (const auto& k : cases) {
    auto r = check_acl(c->capability, k.window, k.function);
    EXPECT_EQ(r.ok(), k.allowed) << k.window << " " << k.function;
    if (!r) {
      // The text names the function but not the window, so main and splashscreen get the same
      // wording for the same function.
      EXPECT_EQ(r.error(), std::string("Command ") + k.function + " not allowed by ACL");
    }
  }
}

TEST(AppConfig, OpenerScopeTakesWebMailAndPhoneLinksOnly) {
  auto c = build_app_config();
  ASSERT_TRUE(c);
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/a", true},
      {"http://example.org", true},
      {"mailto:a@b.c", true},
      {"tel:+4412345", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"quillvault://localhost/", false},
      {"HTTPS://example.org", false},
      {"", false},
      {"ftp://example.org", false},
  };
  // The URL is streamed on failure because the loop has no other sign of which row broke.
  for (auto [url, in] : cases)
    EXPECT_EQ(url_in_scope(c->capability.opener_url_scope, url), in) << url;
}

}  // namespace
}  // namespace qv::app
