// Building the application configuration from the build settings and the embedded assets, and
// the capability and opener-scope checks.
#include "app/config.h"

#include <algorithm>

#include <fmt/format.h>

#include "qv_build_settings.h"
#include "qv_version.h"
#include "update/updater.h"

namespace qv::app {

namespace {

// Assembles the AppConfig that start-up needs before the desktop runs. The build settings are
// checked first, then the windows, capability, updater and assets are filled in, and last each
// window's page is looked up among the assets. A failed step returns an error, so no partial
// configuration gets out. The two checks at the end keep no state and answer from the capability
// lists passed to them.
std::vector<WindowConfig> windows() {
  WindowConfig main{.label = "main",
                    .page = "index.html",
                    .title = "Quillvault",
                    .width = 1300,
                    .height = 860,
                    .min_size = std::pair{780, 650},
                    .visible = false,
                    .decorated = true,
                    .resizable = true,
                    .centered = false};
  WindowConfig splash{.label = "splashscreen",
                      .page = "splashscreen.html",
                      .title = "Quillvault",
                      .width = 360,
                      .height = 360,
                      .min_size = std::nullopt,
                      .visible = true,
                      .decorated = false,
                      .resizable = false,
                      .centered = true};
  return {main, splash};
}

// The shell functions window "main" may call: the default set this shell provides (application
// information, events), the dialogs and the opener. Nothing of the updater or window state.
Capability capability() {
  return Capability{
      .windows = {"main"},
      .functions = {"plugin:app|name", "plugin:app|version", "plugin:app|identifier",
                    "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                    "plugin:dialog|message", "plugin:dialog|confirm", "plugin:dialog|open",
                    "plugin:dialog|save", "plugin:opener|open_url",
                    "plugin:opener|reveal_item_in_dir"},
      .opener_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"},
  };
}

}  // namespace

std::string default_update_feed() { return fmt::format("https://{}", QV_UPDATE_HOST); }

Result<AppConfig> build_app_config() {
  std::string_view host = QV_UPDATE_HOST;
  if (host.empty() || host.find_first_of("/:@?# ") != std::string_view::npos)
    return fail(fmt::format("the update host \"{}\" is not a host name", host));
  QV_TRY_ASSIGN(auto updater, update::updater_settings(default_update_feed(), QV_UPDATE_PUBKEY));
  AppConfig c{
      .product_name = QV_PRODUCT_NAME,
      .version = QV_VERSION,
      .identifier = QV_IDENTIFIER,
      .description = "Quillvault, local iOS message backup and archive",
      .windows = windows(),
      .capability = capability(),
      .updater = {.endpoints = {updater.feed_url}, .pubkey = updater.key_base64},
      .assets = shell::embedded_assets(),
  };
  // Asset paths start with a slash and window pages do not, so "index.html" is looked up as
  // "/index.html", by exact match.
  for (const auto& w : c.windows) {
    std::string page = "/" + w.page;
    if (std::none_of(c.assets.begin(), c.assets.end(),
                     [&](const shell::StoredAsset& a) { return a.path == page; }))
      return fail(fmt::format("the embedded assets lack {}", page));
  }
  return c;
}

// Window and function must both be listed, and either miss gives the same text. With the
// capability built above, the splash window is refused every shell function.
Status<> check_acl(const Capability& cap, std::string_view window, std::string_view name) {
  bool window_ok = std::find(cap.windows.begin(), cap.windows.end(), window) != cap.windows.end();
  bool fn_ok = std::find(cap.functions.begin(), cap.functions.end(), name) != cap.functions.end();
  if (window_ok && fn_ok) return ok();
  return fail(fmt::format("Command {} not allowed by ACL", name));
}

bool url_in_scope(const std::vector<std::string>& scope, std::string_view url) {
  return std::any_of(scope.begin(), scope.end(), [&](std::string_view pattern) {
    // The pattern is a view held by value, so cutting its star leaves the scope unchanged. "tel:*"
    // becomes the prefix "tel:", which accepts "tel:123" but not "TEL:123". An empty scope matches
    // nothing.
    if (pattern.ends_with('*')) {
      pattern.remove_suffix(1);
      return url.starts_with(pattern);
    }
    return url == pattern;
  });
}

}  // namespace qv::app
