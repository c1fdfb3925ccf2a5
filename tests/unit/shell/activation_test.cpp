// The activation channel between two launches: a running end driven by a poll loop here (as the
// GTK main loop drives it), asked by other processes (Python clients speaking the wire) and by
// our own asking end; bounds, refusals, the peer check and the private runtime folder.
#include "shell/activation.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/process.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The running end, polled until a condition holds; a channel that never gets there fails the
// test after a generous bound instead of hanging it.
class Server {
 public:
  explicit Server(ActivationListener& listener) : listener_(listener) {}

  void run_until(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up)
          << "the channel stopped moving: " << received.size() << " received, " << refused << " refused";
      std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
      for (auto& p : peers_) fds.push_back({p.fd(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), 50);
      while (auto peer = listener_.accept()) peers_.push_back(std::move(*peer));
      for (auto it = peers_.begin(); it != peers_.end();) {
        switch (it->read()) {
          case ActivationPeer::Progress::Waiting:
            ++it;
            continue;
          case ActivationPeer::Progress::Received:
            received.push_back(it->request().startup_id);
            break;
          case ActivationPeer::Progress::Refused:
            ++refused;
            break;
        }
        it = peers_.erase(it);
      }
    }
  }

  std::vector<std::string> received;  // each request's startup id
  int refused = 0;

 private:
  ActivationListener& listener_;
  std::list<ActivationPeer> peers_;
};

// A second process, run to its end on a thread of its own while the test serves.
class Child {
 public:
  explicit Child(process::Command command)
      : thread_([this, command = std::move(command)] {
          outcome_ = process::run_captured(command);
          done_ = true;
        }) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  const process::Outcome& outcome() {
    if (thread_.joinable()) thread_.join();
    static const process::Outcome none;
    if (!outcome_ || !*outcome_) {
      ADD_FAILURE() << "the client did not run: " << (outcome_ ? outcome_->error() : "");
      return none;
    }
    EXPECT_TRUE((*outcome_)->succeeded()) << (*outcome_)->err;
    return outcome_->value();
  }

 private:
  std::atomic<bool> done_{false};
  std::optional<Result<process::Outcome>> outcome_;
  std::thread thread_;
};

// A Python client: each argument is one connection's bytes; prints what came back on each.
// "HOLD" opens a connection that says nothing until the others are done. With "--as UID" it
// gives up root first.
constexpr char kClient[] = R"PY(
import os, socket, sys
args = sys.argv[1:]
if args[:1] == ["--as"]:
    os.setuid(int(args[1])); args = args[2:]
held = []
for a in args:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.environ["QV_SOCKET"])
    if a == "HOLD":
        held.append(s); continue
    try:
        s.sendall(a.encode("latin-1").decode("unicode_escape").encode("latin-1"))
        s.shutdown(socket.SHUT_WR)
    except (BrokenPipeError, ConnectionResetError):
        pass
    s.settimeout(20)
    got = b""
    try:
        while True:
            part = s.recv(64)
            if not part: break
            got += part
    except ConnectionResetError:  # closed with our bytes unread
        pass
    print(repr(got))
    s.close()
for s in held: s.close()
)PY";

Child python_client(const fs::path& socket, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", kClient});
  process::Command c("/usr/bin/python3", std::move(args));
  c.env = {{"QV_SOCKET", socket.string()}};
  c.timeout = 60s;
  return Child(std::move(c));
}

class ActivationTest : public ::testing::Test {
 protected:
  fs::path socket() const { return dir.path() / "run" / std::string(kActivationSocketName); }
  ActivationListener listen() {
    auto l = ActivationListener::listen(socket());
    EXPECT_TRUE(l) << l.error();
    return std::move(l).value();
  }
  test::TempDir dir;
};

TEST_F(ActivationTest, ASecondProcessAsksAndIsAnswered) {
  auto listener = listen();
  struct stat st {};
  ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::lstat(socket().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the folder is made private";

  Server server(listener);
  Child child = python_client(socket(), {"show\\n", "show :1.0_TIME1234\\n"});
  server.run_until([&] { return child.done() && server.received.size() == 2; });
  EXPECT_EQ(server.received, (std::vector<std::string>{"", ":1.0_TIME1234"}));
  EXPECT_EQ(child.outcome().out, "b'ok\\n'\nb'ok\\n'\n");
  EXPECT_EQ(server.refused, 0);
}

TEST_F(ActivationTest, OurAskingEndSendsTheLaunchersIdWhenItIsSafe) {
  auto listener = listen();
  Server server(listener);
  struct Case {
    std::string startup_id, sent;
  };
  const Case cases[] = {
      {"gnome-shell/quillvault/42-0-host_TIME99", "gnome-shell/quillvault/42-0-host_TIME99"},
      {"", ""},
      {"has a blank", ""},
      {"bad\nline", ""},
      {std::string(201, 'x'), ""},
  };
  for (const auto& c : cases) {
    std::optional<Status<>> asked;
    std::thread second([&] { asked = request_activation(socket(), c.startup_id, 20s); });
    server.run_until([&] { return !server.received.empty(); });
    second.join();
    ASSERT_TRUE(asked && *asked) << (asked ? asked->error() : "");
    EXPECT_EQ(server.received.front(), c.sent) << c.startup_id;
    server.received.clear();
  }
}

TEST_F(ActivationTest, MalformedOverlongAndSilentPeersAreRefusedWithoutStoppingOthers) {
  auto listener = listen();
  Server server(listener);
  std::string overlong(kMaxActivationRequest + 10, 's');
  // The held connection stays silent while the others are served.
  Child child = python_client(socket(), {"HOLD", "hello\\n", "show", overlong, "show \\x01\\n",
                                         "show\\n"});
  // Four refusals, then the held connection's own when it closes at the end.
  server.run_until([&] { return child.done() && server.received.size() == 1 && server.refused == 5; });
  EXPECT_EQ(child.outcome().out, "b''\nb''\nb''\nb''\nb'ok\\n'\n");
}

TEST_F(ActivationTest, APeerOfAnotherUserIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto listener = listen();
  // Loosened by mistake: the peer check still holds.
  for (const fs::path& d : {dir.path(), socket().parent_path()})
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(socket(), fs::perms::all);
  Server server(listener);
  Child stranger = python_client(socket(), {"--as", "65534", "show\\n"});
  Child friend_ = python_client(socket(), {"show\\n"});
  server.run_until([&] { return stranger.done() && friend_.done() && !server.received.empty(); });
  EXPECT_EQ(stranger.outcome().out, "b''\n");
  EXPECT_EQ(friend_.outcome().out, "b'ok\\n'\n");
  EXPECT_EQ(server.received.size(), 1u);
}

TEST_F(ActivationTest, NothingListeningFailsAndAStaleSocketIsReplaced) {
  auto nobody = request_activation(socket(), "", 2s);
  ASSERT_FALSE(nobody);
  EXPECT_NE(nobody.error().find("cannot be reached"), std::string::npos) << nobody.error();

  // What an instance that was killed leaves behind: a socket file nobody listens on.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  EXPECT_FALSE(request_activation(socket(), "", 2s));
  {
    auto listener = listen();
    Server server(listener);
    std::optional<Status<>> asked;
    std::thread second([&] { asked = request_activation(socket(), "", 20s); });
    server.run_until([&] { return !server.received.empty(); });
    second.join();
    EXPECT_TRUE(asked && *asked);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket()))) << "the listener removes its socket";

  test::write_file(socket(), "not a socket");
  auto in_the_way = ActivationListener::listen(socket());
  ASSERT_FALSE(in_the_way);
  EXPECT_NE(in_the_way.error().find("not a socket"), std::string::npos) << in_the_way.error();
}

TEST(PrivateRuntimeDir, UnderXdgRuntimeDirElseInTheTemporaryRoot) {
  test::Sandbox sandbox;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  fs::path runtime = sandbox.home() / "runtime";
  fs::create_directories(runtime);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  auto dir = private_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, runtime / "com.quillvault.app");
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // A link planted in its place is refused, not followed.
  fs::remove(*dir);
  fs::create_directory_symlink(sandbox.home(), *dir);
  auto planted = private_runtime_dir();
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().find("is a symbolic link"), std::string::npos) << planted.error();

  unsetenv("XDG_RUNTIME_DIR");
  dir = private_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, sandbox.cache() / "com.quillvault.app/tmp/run");

  if (saved)
    setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace qv::shell
