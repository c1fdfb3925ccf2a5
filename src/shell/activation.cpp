// Both ends reach the socket as "/proc/self/fd/N/NAME" of the checked folder's descriptor: the
// address stays short however long the folder's path is, and a link swapped in after the
// check cannot redirect the bind or the connect.
#include "shell/activation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/folders.h"
#include "util/files.h"
#include "platform/temp_root.h"
#include "util/utf8.h"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

// Carries a one-line request from a second launch to the running instance and a short answer back.
// The running end calls listen() once, accept() when its descriptor becomes readable, and then
// read() on the peer until the result is no longer Waiting. The asking end does its whole exchange
// in request_activation(). Both ends get their address from place_of() and compare the other
// side's user with their own before they exchange any data.
constexpr std::string_view kRuntimeFolder = "The private runtime folder";
constexpr std::string_view kShow = "show";
constexpr std::string_view kAnswer = "ok\n";
// Keeps the longest request within kMaxActivationRequest: "show", a blank, 200 characters and the
// newline make 206 bytes of 256.
constexpr std::size_t kMaxStartupId = 200;
constexpr int kBacklog = 8;

// Used by both ends. A blank or newline inside the id would break the one-line form; taking bytes
// as unsigned makes those from 0x80 up fail the upper bound instead of turning negative.
bool valid_startup_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxStartupId &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// The address contains the number of the folder's descriptor, so `folder` must stay open until the
// bind or connect is done.
struct SocketPlace {
  util::UniqueFd folder;
  std::string name;
  sockaddr_un address{};
};

// Opens and checks the socket's folder and makes the address of the socket inside it.
Result<SocketPlace> place_of(const fs::path& socket) {
  SocketPlace p;
  p.name = socket.filename().string();
  // A path ending in a slash has an empty filename, and "." or ".." would name a folder, so none
  // of them can hold a socket.
  if (p.name.empty() || p.name == "." || p.name == "..")
    return fail(fmt::format("Not a socket path: {}", socket.string()));
  QV_TRY_ASSIGN(auto folder, platform::open_private_folder(socket.parent_path(), kRuntimeFolder));
  p.folder = std::move(folder);
  std::string path = fmt::format("/proc/self/fd/{}/{}", p.folder.get(), p.name);
  // Equal size is refused too, because the terminating NUL needs a byte. With descriptor 7 and
  // "activation.sock" the path takes 31 characters plus the NUL.
  if (path.size() >= sizeof p.address.sun_path)
    return fail(fmt::format("The socket name {} is too long", p.name));
  p.address.sun_family = AF_UNIX;
  std::memcpy(p.address.sun_path, path.c_str(), path.size() + 1);
  return p;
}

// The kernel supplies these credentials, not the peer. A failed query or a short result counts as
// another user.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == ::geteuid();
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so that 0.4 ms left gives a 1 ms wait and not an early timeout. A passed deadline
  // gives 0, since poll() takes a negative value as no limit.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

}  // namespace

Result<fs::path> private_runtime_dir() {
  fs::path dir;
  if (auto runtime = platform::app_runtime_dir()) {
    dir = *runtime;
  } else {
    QV_TRY_ASSIGN(auto root, platform::private_temp_root());
    dir = root / "run";
  }
  // Called for the creation and the check only; the descriptor is dropped, and place_of() opens
  // and checks the folder again when the socket is used.
  QV_TRY(platform::open_private_folder(dir, kRuntimeFolder));
  return dir;
}

// ---- The running end ----

ActivationPeer::Progress ActivationPeer::read() {
  // buffer_ outlives the call, so a request may come in pieces: "sho" gives Waiting, and a later
  // "w\n" completes it.
  char chunk[kMaxActivationRequest];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::Waiting;
    if (n <= 0) return Progress::Refused;  // closed before a whole line, or broken
    buffer_.append(chunk, static_cast<std::size_t>(n));
    std::size_t end = buffer_.find('\n');
    if (end == std::string::npos) {
      // With 256 bytes and no newline, the line end could come at byte 257 at the earliest, which
      // is over the bound.
      if (buffer_.size() >= kMaxActivationRequest) return Progress::Refused;
      continue;
    }
    // Needed besides the check above, because one chunk can jump past the bound: 255 bytes held
    // and a newline as the second byte of the next chunk make a line of 257.
    if (end + 1 > kMaxActivationRequest) return Progress::Refused;
    std::string_view line(buffer_.data(), end);
    // Exact match or "show" plus one blank and a valid id. "showx", "show " and "show a b" are all
    // refused, the last because an id holds no blank.
    if (line == kShow) {
      request_ = {};
    } else if (line.starts_with(kShow) && line.size() > kShow.size() && line[kShow.size()] == ' ' &&
               valid_startup_id(line.substr(kShow.size() + 1))) {
      request_ = {std::string(line.substr(kShow.size() + 1))};
    } else {
      return Progress::Refused;
    }
    // The asker only waits for this; a peer that went away misses nothing.
    (void)::send(fd_.get(), kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return Progress::Received;
  }
}

Result<ActivationListener> ActivationListener::listen(const fs::path& socket) {
  QV_TRY_ASSIGN(auto place, place_of(socket));
  const int dir = place.folder.get();
  const char* name = place.name.c_str();
  auto failure = [&](std::string_view what) {
    // Saved first, since building the message may itself change errno.
    int error = errno;
    return fail(fmt::format("Unable to {} the activation socket {}: {}", what,
                            util::display_path(socket), util::os_error_text(error)));
  };
  struct stat st {};
  // A link is looked at itself and not followed, so it falls under "not a socket" and is left in
  // place.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return fail(fmt::format("Something that is not a socket is in the way at {}",
                              util::display_path(socket)));
    // Left by an instance that ended: whoever calls this holds the instance lock.
    if (::unlinkat(dir, name, 0) != 0) return failure("replace");
  }
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return failure("create");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&place.address), sizeof place.address) !=
      0)
    return failure("bind");
  // The mode is set before listen(), while connects are still refused, so nobody gets in under the
  // mode that the umask gave. The second fstatat records the inode by which remove_socket_file()
  // knows its own file.
  if (::fchmodat(dir, name, 0600, 0) != 0 || ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return failure("secure");
  if (::listen(fd.get(), kBacklog) != 0) return failure("listen on");
  return ActivationListener(std::move(fd), socket, st.st_ino);
}

// The source is left without a descriptor, which makes its destructor leave the socket file alone.
ActivationListener::ActivationListener(ActivationListener&& other) noexcept
    : fd_(std::move(other.fd_)), socket_(std::move(other.socket_)), inode_(other.inode_) {}

ActivationListener& ActivationListener::operator=(ActivationListener&& other) noexcept {
  if (this != &other) {
    // Must run before the members are overwritten, as it needs the old path and inode. The
    // self-assignment test keeps it from deleting a socket still in use.
    remove_socket_file();
    fd_ = std::move(other.fd_);
    socket_ = std::move(other.socket_);
    inode_ = other.inode_;
  }
  return *this;
}

ActivationListener::~ActivationListener() { remove_socket_file(); }

// Only the file this listener made: a later instance may have replaced it already.
void ActivationListener::remove_socket_file() {
  // No descriptor means that this object was moved from or has cleaned up already, so the file is
  // not its own to remove.
  if (!fd_) return;
  struct stat st {};
  if (::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_)
    (void)::unlink(socket_.c_str());  // a file left behind is replaced at the next start
  fd_.reset();
}

std::optional<ActivationPeer> ActivationListener::accept() {
  for (;;) {
    util::UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!peer) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Also reached on real failures such as running out of descriptors, so no value does not
      // prove that the queue is empty.
      return std::nullopt;
    }
    if (peer_is_this_user(peer.get())) return ActivationPeer(std::move(peer));
  }
}

// ---- The asking end ----

Status<> request_activation(const fs::path& socket, std::string_view startup_id,
                            std::chrono::milliseconds timeout) {
  // Fixed before connecting, so time spent there shortens the wait for the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  QV_TRY_ASSIGN(auto place, place_of(socket));
  auto failure = [&](std::string_view what) {
    int error = errno;
    return fail(fmt::format("The running instance cannot be {}: {}", what, util::os_error_text(error)));
  };
  // Left blocking, unlike the listener's socket, so that the send timeout below can bound the
  // connect. A timeout of 1500 ms becomes 1 s and 500000 µs.
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failure("reached");
  // A connect waits only while the listener's backlog is full.
  timeval limit{static_cast<time_t>(timeout.count() / 1000),
                static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // best effort
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&place.address),
                sizeof place.address) != 0)
    return failure("reached");
  // Comes before the send, so the startup id is not handed to a process of another user.
  if (!peer_is_this_user(fd.get())) return fail("The activation socket belongs to another user");

  std::string line(kShow);
  if (valid_startup_id(startup_id)) line += fmt::format(" {}", startup_id);
  line += '\n';
  // A partial send counts as failure, because the other end would wait for the rest of the line.
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return failure("asked");

  std::string answer;
  // The answer may arrive in pieces, so this reads on until there are 3 bytes, the peer closes or
  // the deadline passes.
  while (answer.size() < kAnswer.size()) {
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return fail("The running instance did not answer in time");
    char chunk[8];
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  // Also the way out when the peer closed without answering, as happens after Refused. The chunk
  // is larger than the answer, so extra bytes arriving with it make the comparison fail.
  if (answer != kAnswer) return fail("The running instance refused the request");
  return ok();
}

}  // namespace qv::shell
