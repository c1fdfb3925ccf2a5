// The activation channel: a second launch asks the running instance, over a Unix socket in the
// user's private runtime folder, to bring its window forward. The running end is driven by any
// event loop (it never blocks); the asking end is one short, bounded exchange.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/unique_fd.h"

namespace qv::shell {

// The wire: one line from the asking end, "show\n" or "show STARTUP-ID\n" (the launcher's
// startup-notification id or activation token, so the desktop lets the window take the focus);
// the running end answers "ok\n" and closes. Anything else, or more than the bound, is refused.
inline constexpr std::size_t kMaxActivationRequest = 256;
inline constexpr std::string_view kActivationSocketName = "activation.sock";

// `$XDG_RUNTIME_DIR/com.quillvault.app` when XDG_RUNTIME_DIR is an absolute path, else the
// folder "run" of the private temporary root; created 0700 when missing and checked like the
// temporary root (a folder, not a link, owned by the user).
Result<std::filesystem::path> private_runtime_dir();

struct ActivationRequest {
  std::string startup_id;  // empty when the launcher gave none
};

// One connected peer of this user, read without blocking.
class ActivationPeer {
 public:
  explicit ActivationPeer(util::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  enum class Progress { Waiting, Received, Refused };
  // Reads what has arrived. Received once a whole request is in (request() holds it; the
  // answer has been sent); Refused when the peer closed early, sent more than the bound or
  // something that is not a request. Waiting: watch fd() and call again.
  Progress read();
  const ActivationRequest& request() const { return request_; }

 private:
  util::UniqueFd fd_;
  std::string buffer_;
  ActivationRequest request_;
};

// The running instance's listening socket. Moving keeps the socket; destruction removes its
// file when it is still the one this listener made.
class ActivationListener {
 public:
  // Listens on `socket`, whose folder is created 0700 when missing and checked; a socket left
  // there by an instance that ended is replaced. Only the holder of the instance lock calls it.
  static Result<ActivationListener> listen(const std::filesystem::path& socket);

  ActivationListener(ActivationListener&&) noexcept;
  ActivationListener& operator=(ActivationListener&&) noexcept;
  ~ActivationListener();

  int fd() const { return fd_.get(); }

  // Accepts the next waiting peer without blocking; no value when none waits. A peer of another
  // user is closed unread and skipped.
  std::optional<ActivationPeer> accept();

 private:
  ActivationListener(util::UniqueFd fd, std::filesystem::path socket, ino_t inode)
      : fd_(std::move(fd)), socket_(std::move(socket)), inode_(inode) {}
  void remove_socket_file();

  util::UniqueFd fd_;
  std::filesystem::path socket_;
  ino_t inode_ = 0;
};

// The second launch's side: connects to `socket`, checks that the listener is this user's,
// sends the request with `startup_id` (dropped when it is not 1 to 200 printable ASCII
// characters without blanks) and waits up to `timeout` for the answer. Fails with a readable
// text when nothing listens or no answer comes.
Status<> request_activation(const std::filesystem::path& socket, std::string_view startup_id,
                            std::chrono::milliseconds timeout);

}  // namespace qv::shell
