// App: what every command reaches through the application handle: the shell, the runtime's
// two pools and the shared state, created once, in this order, before any command runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "app/runtime.h"
#include "backup/backup_keys.h"
#include "pmd3/backup_control.h"
#include "shell/shell.h"
#include "update/pending_update.h"

namespace qv::app {

// The generation counter that summaries compare between steps; a cancel or a new summary
// increments it.
struct AiControl {
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
};

struct LaunchedAt {
  std::chrono::steady_clock::time_point instant = std::chrono::steady_clock::now();
};

class App {
 public:
  explicit App(shell::Shell& shell);
  // Waits for every task and blocking job still running.
  ~App();

  shell::Shell& shell() { return shell_; }
  // Sends an event to the interface from any thread; a failure to send is returned.
  Status<> emit(std::string_view event, const json::Json& payload);

  ElasticPool& tasks() { return *tasks_; }
  ElasticPool& blocking() { return *blocking_; }

  AiControl ai_control;
  LaunchedAt launched_at;
  pmd3::BackupControl backup_control;
  update::PendingUpdate pending_update;
  backup::BackupKeys backup_keys;

 private:
  shell::Shell& shell_;
  // Blocking jobs may outlive the task that started them; the pools go before the state.
  std::unique_ptr<ElasticPool> blocking_;
  std::unique_ptr<ElasticPool> tasks_;
};

}  // namespace qv::app
