// App: the application's services: the shell, the runtime's two pools and the state of each
// module, created once, in this order, before any command runs. Modules never see App; their
// command bindings hand each core the one piece it uses.
#pragma once

#include <memory>
#include <string_view>

#include "shell/shell.h"
#include "util/elastic_pool.h"
#include "util/json.h"
#include "util/result.h"

namespace qv::ai {
class AiControl;
}
namespace qv::backup {
class BackupKeys;
}
namespace qv::pmd3 {
class BackupControl;
}
namespace qv::update {
class PendingUpdate;
}

namespace qv::app {

using util::ElasticPool;
using util::panic_text;
using util::run_blocking;

class LaunchedAt;

class App {
 public:
  explicit App(shell::Shell& shell);
  // Waits for every task and blocking job still running, then drops the state.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  shell::Shell& shell() { return shell_; }
  // Sends an event to the interface from any thread; a failure to send is returned.
  Status<> emit(std::string_view event, const json::Json& payload);

  ElasticPool& tasks() { return *tasks_; }
  ElasticPool& blocking() { return *blocking_; }

  // Module state; each lives as long as the application and is safe from any thread.
  ai::AiControl& ai_control();
  LaunchedAt& launched_at();
  pmd3::BackupControl& backup_control();
  update::PendingUpdate& pending_update();
  backup::BackupKeys& backup_keys();
  platform::AssetScope& asset_scope() { return shell_.asset_scope(); }

 private:
  struct State;
  shell::Shell& shell_;
  std::unique_ptr<ElasticPool> blocking_;
  std::unique_ptr<ElasticPool> tasks_;
  // Blocking jobs may outlive the task that started them; the pools go before the state.
  std::unique_ptr<State> state_;
};

}  // namespace qv::app
