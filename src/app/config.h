// The application configuration: names and version, the two windows, the page's permissions,
// the updater's settings and the embedded assets. Built once at start-up and never changed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"
#include "util/result.h"

namespace qv::app {

struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  std::optional<std::pair<int, int>> min_size;
  bool visible = true;
  bool decorated = true;
  bool resizable = true;
  bool centered = false;
};

// Which windows may call which shell functions. Application commands are not checked here.
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> functions;         // "plugin:dialog|message", …
  std::vector<std::string> opener_url_scope;  // "mailto:*", "https://*", …
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<WindowConfig> windows;  // in creation order
  Capability capability;
  UpdaterConfig updater;
  std::span<const shell::StoredAsset> assets;
};

// The feed's address from the build settings ("https://{QV_UPDATE_HOST}"); the environment can
// replace it (update::updater_settings).
std::string default_update_feed();

// The complete configuration with the embedded asset table. Fails when a build setting is
// malformed (an update endpoint that is not https, a public key that is not a minisign key) or
// an embedded page is missing.
Result<AppConfig> build_app_config();

// Whether the capability lets `window` call the shell function `name`; the refusal text is
// "Command {name} not allowed by ACL".
Status<> check_acl(const Capability& cap, std::string_view window, std::string_view name);

// Whether `url` matches one of the opener's patterns ("scheme:*", a trailing "*" matching any
// rest), compared case-sensitively.
bool url_in_scope(const std::vector<std::string>& scope, std::string_view url);

}  // namespace qv::app
