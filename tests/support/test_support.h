// Helpers shared by the tests: temporary folders, running the fixture generator and qv-dev.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// A fresh folder under the system temp folder, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A private HOME with its XDG folders (config, data, cache) for one test: the environment points
// at them while the object lives and is restored afterwards.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path config() const { return home() / ".config"; }
  std::filesystem::path data() const { return home() / ".local/share"; }
  std::filesystem::path cache() const { return home() / ".cache"; }
  // The application's own config folder, where settings.json lives.
  std::filesystem::path app_config() const { return config() / "com.quillvault.app"; }
  // The entries for a child process's environment.
  std::vector<std::string> env() const;

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets an environment variable (unsets it for no value) while the object lives, then puts the
// old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A Sandbox whose settings.json names one archive location, "<temp folder>/Quillvault Backups"
// (created), as its only and default location.
class OneLocation {
 public:
  OneLocation();
  const std::filesystem::path& root() const { return root_; }
  const Sandbox& sandbox() const { return sandbox_; }

 private:
  Sandbox sandbox_;
  TempDir dir_;
  std::filesystem::path root_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with an argument vector (no shell), optional stdin text and extra environment
// entries ("NAME=value"), and collects its output.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                          const std::vector<std::string>& extra_env = {});

// Runs tests/fixtures/qv-fixture with the given arguments; fails the current test when the
// generator fails. Each set of arguments is generated once into a cache shared by all test
// processes and copied out for each call, so the caller may change its copy.
ProcessResult run_fixture(const std::vector<std::string>& args);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& contents);

// Every regular file under root with its bytes, keyed by relative path: a snapshot to prove
// that reading a folder changed nothing in it.
std::vector<std::pair<std::string, std::string>> snapshot_tree(const std::filesystem::path& root);

}  // namespace qv::test
