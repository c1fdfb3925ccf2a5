// The application's services and the module state they own.
#include "app/app.h"

#include "ai/ai_control.h"
#include "app/launched_at.h"
#include "backup/key_cache.h"
#include "pmd3/backup_control.h"
#include "update/pending_update.h"

namespace qv::app {

namespace {
constexpr std::size_t kMaxTaskThreads = 256;
constexpr std::size_t kMaxBlockingThreads = 512;
constexpr std::chrono::seconds kKeepAlive{10};
}  // namespace

struct App::State {
  explicit State(ElasticPool& blocking) : backup_keys(blocking) {}
  ai::AiControl ai_control;
  LaunchedAt launched_at;
  pmd3::BackupControl backup_control;
  update::PendingUpdate pending_update;
  backup::BackupKeys backup_keys;
};

App::App(shell::Shell& shell)
    : shell_(shell),
      blocking_(std::make_unique<ElasticPool>(kMaxBlockingThreads, kKeepAlive)),
      tasks_(std::make_unique<ElasticPool>(kMaxTaskThreads, kKeepAlive)),
      state_(std::make_unique<State>(*blocking_)) {}

App::~App() {
  // A backup run would keep its task (and quitting) waiting for the engine: it is cancelled.
  state_->backup_control.shut_down();
  // Tasks may still hand work to the blocking pool, so they finish first.
  tasks_.reset();
  blocking_.reset();
}

Status<> App::emit(std::string_view event, const json::Json& payload) {
  return shell_.emit(event, payload);
}

ai::AiControl& App::ai_control() { return state_->ai_control; }
LaunchedAt& App::launched_at() { return state_->launched_at; }
pmd3::BackupControl& App::backup_control() { return state_->backup_control; }
update::PendingUpdate& App::pending_update() { return state_->pending_update; }
backup::BackupKeys& App::backup_keys() { return state_->backup_keys; }

}  // namespace qv::app
