/*
 * Gives tests temporary folders, a private home, changed environment variables, child processes
 * with captured output, and whole-file helpers. Folders and environment changes last as long as
 * the object that made them: the constructor saves the old values and the destructor puts them
 * back. A child process gets the environment as it stands when it starts, so a living Sandbox or
 * EnvVar also reaches the programs that run_process and run_fixture launch. The environment
 * belongs to the whole process, so objects that change the same variable must end in the reverse
 * of the order in which they were made.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "util/json.h"

extern char** environ;

namespace qv::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, which is why it gets the string's own buffer. It
  // creates the folder in the same step, so tests running in parallel never share one.
  char* made = mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  // Every call below reports through `ec`, since an exception must not leave a destructor; what
  // cannot be removed stays behind.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Deleting an entry needs write access to its folder. Links are passed over because the change
    // would reach their target, which may lie outside this tree. The change comes before the
    // increment, which is when the iterator opens the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

namespace {
// Must name every variable that env() sets, or the destructor will not restore it.
const char* const kSandboxVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
}

Sandbox::Sandbox() {
  for (const char* name : kSandboxVars) {
    const char* old = std::getenv(name);
    // nullopt marks a variable that was not set, so that the destructor removes it instead of
    // leaving it empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  for (const auto& entry : env()) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
    std::filesystem::create_directories(value);
    setenv(name.c_str(), value.c_str(), 1);
  }
}

Sandbox::~Sandbox() {
  for (const auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

// root_ is built from dir_, so dir_ has to be declared before it.
OneLocation::OneLocation() : root_(dir_ / "Quillvault Backups") {
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(sandbox_.app_config());
  write_file(sandbox_.app_config() / "settings.json",
             json::Json{{"locations", {root_.string()}}, {"default_location", root_.string()}}.dump());
}

std::vector<std::string> Sandbox::env() const {
  return {"HOME=" + home().string(), "XDG_CONFIG_HOME=" + config().string(),
          "XDG_DATA_HOME=" + data().string(), "XDG_CACHE_HOME=" + cache().string()};
}

namespace {

// Tests labelled unit run with QV_TEST_UNIT set (tests/CMakeLists.txt): starting qv-dev or the
// fixture generator from one means its suite belongs in the integration list there.
void expect_not_unit(const std::vector<std::string>& argv) {
  if (!std::getenv("QV_TEST_UNIT") || argv.empty()) return;
  // qv-dev is started directly, but the fixture is a script that follows its interpreter, so the
  // whole argument list is searched for it.
  bool spawns = argv[0] == QV_QV_DEV || std::find(argv.begin(), argv.end(), QV_FIXTURE) != argv.end();
  if (spawns)
    ADD_FAILURE() << "a unit test runs " << (argv[0] == QV_QV_DEV ? "qv-dev" : "qv-fixture")
                  << ": list its suite as integration in tests/CMakeLists.txt";
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& stdin_text,
                          const std::vector<std::string>& extra_env) {
  expect_not_unit(argv);
  ProcessResult result;
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these descriptors out of the child, while the copies made by dup2 lose the
  // flag and stay open as 0, 1 and 2. A child that inherited the write end of its own stdin would
  // never see it end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& extra : extra_env) {
    std::string name = extra.substr(0, extra.find('='));
    // An extra entry replaces the inherited one, as two entries of one name would leave the choice
    // to the child. The "=" in the prefix keeps HOME from also removing HOMEPAGE.
    std::erase_if(env_strings, [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
    env_strings.push_back(extra);
  }
  // The pointers are taken only when env_strings is complete, since adding to it could move the
  // strings.
  std::vector<char*> env;
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up its copies of the child's ends; while it held the write ends, reading the
  // outputs would never reach their end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  // Feed stdin and drain both outputs together, so a chatty child never blocks on a full pipe.
  std::size_t written = 0;
  int in_fd = in[1];
  // With no input the child's stdin ends at once.
  if (stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    poll(fds, in_fd >= 0 ? 3 : 2, -1);
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing after the last byte is what tells the child that its input is over; a failed write
      // gives up on the rest.
      if (n < 0 || written == stdin_text.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too: once the writers are gone it may come without POLLIN, and only the
      // read that returns 0 marks the output as finished.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported as shells do, as 128 plus its number: SIGKILL, 9, gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Without a value the variable is unset for the object's lifetime. The old value is copied, as
// setenv may invalidate what getenv returned, but name_ keeps the caller's pointer, so the name
// must outlive the object, as a literal does.
EnvVar::EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) saved_ = old;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

EnvVar::~EnvVar() {
  if (saved_) ::setenv(name_, saved_->c_str(), 1);
  else ::unsetenv(name_);
}

ProcessResult run_fixture(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", QV_FIXTURE};
  argv.insert(argv.end(), args.begin(), args.end());
  // Backups and media come from the cache in the build tree, made once for all test processes,
  // unless the environment names another cache ("" turns it off).
  std::vector<std::string> env;
  if (!std::getenv("QV_FIXTURE_CACHE")) env.push_back("QV_FIXTURE_CACHE=" QV_FIXTURE_CACHE);
  ProcessResult r = run_process(argv, "", env);
  // A failure is recorded without ending the test, and the result is returned either way.
  EXPECT_EQ(r.exit_code, 0) << "qv-fixture failed: " << r.err;
  return r;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The stream closes on return, so the contents can be read back right
// after the call.
void write_file(const std::filesystem::path& p, const std::string& contents) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::vector<std::pair<std::string, std::string>> snapshot_tree(const std::filesystem::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    // Tested first, because the other two tests follow links and would list a link as its target.
    // The slash added to folders tells an empty one, "a/", from an empty file, "a".
    if (e.is_symlink())
      out.emplace_back(rel, "symlink:" + std::filesystem::read_symlink(e.path()).string());
    else if (e.is_regular_file())
      out.emplace_back(rel, read_file(e.path()));
    else if (e.is_directory())
      out.emplace_back(rel + "/", "");
  }
  // Sorted so that two snapshots of an unchanged tree compare equal, whatever order the folders
  // were read in.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::test
