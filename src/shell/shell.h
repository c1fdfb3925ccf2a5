// The seam between the backend and a window system. The GTK/WebKitGTK shell implements it for
// the application, the headless shell for qv-dev and tests; nothing else talks to the windows.
#pragma once

#include <functional>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace qv::shell {

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event with a JSON payload to every window of the interface, in the order of the
  // calls; callable from any thread. A failure to deliver is returned, never thrown.
  virtual Status<> emit(std::string_view event, const json::Json& payload) = 0;

  // Runs the job on the main thread: at once when called there, else posted to the event loop.
  virtual void run_on_main(std::function<void()> job) = 0;

  // Queues the job on the main thread's event loop, also when called from the main thread.
  virtual void post_to_main(std::function<void()> job) = 0;

  virtual bool is_main_thread() const = 0;
};

}  // namespace qv::shell
