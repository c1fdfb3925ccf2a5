#include "app/app.h"

namespace qv::app {

namespace {
constexpr std::size_t kMaxTaskThreads = 256;
constexpr std::size_t kMaxBlockingThreads = 512;
constexpr std::chrono::seconds kKeepAlive{10};
}  // namespace

App::App(shell::Shell& shell)
    : shell_(shell),
      blocking_(std::make_unique<ElasticPool>(kMaxBlockingThreads, kKeepAlive)),
      tasks_(std::make_unique<ElasticPool>(kMaxTaskThreads, kKeepAlive)) {}

App::~App() {
  // Tasks may still hand work to the blocking pool, so they finish first.
  tasks_.reset();
  blocking_.reset();
}

Status<> App::emit(std::string_view event, const json::Json& payload) {
  return shell_.emit(event, payload);
}

}  // namespace qv::app
