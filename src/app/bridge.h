// The page's one channel to the backend, behind whatever carries its messages (the web view's
// script message handler, or qv-dev's browser-test bridge). A message is {"cmd", "args"}; the
// answer is always an envelope {"ok":true,"value":V} or {"ok":false,"error":E}, so a failure
// keeps its JSON shape. Names starting "plugin:" are shell functions, checked against the
// window's capability; all others go to the command dispatcher unchecked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "app/config.h"
#include "app/dispatcher.h"
#include "shell/shell.h"
#include "util/json.h"

namespace qv::app {

using Envelope = json::Document;

Envelope envelope(app::Answer answer);

class Bridge {
 public:
  using Reply = std::function<void(Envelope)>;

  // All references must outlive the bridge.
  Bridge(shell::Shell& shell, app::Dispatcher& dispatcher, const AppConfig& config,
         std::string window);

  // Main thread. `reply` is called exactly once, possibly later and from another thread.
  void handle(const json::Json& message, Reply reply);

  // Whether the page listens to the event (it asked with plugin:event|listen and has not
  // dropped every such listener). Any thread.
  bool listens(std::string_view event) const;

  const std::string& window() const { return window_; }

 private:
  void shell_function(const std::string& name, const json::Json& args, Reply reply);

  shell::Shell& shell_;
  app::Dispatcher& dispatcher_;
  const AppConfig& config_;
  std::string window_;
  mutable std::mutex mutex_;
  std::map<int64_t, std::string> listeners_;
  int64_t next_listener_ = 1;
};

}  // namespace qv::app
