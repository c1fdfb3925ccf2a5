// The start-up sweep against what killed processes leave: in the private temporary root and in a
// location. What a gone process left goes; what a running one uses stays.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archives/cleanup.h"
#include "platform/temp_root.h"
#include "support/test_support.h"
#include "verified_export/content.h"

extern char** environ;

namespace qv::archives {
namespace {

namespace fs = std::filesystem;

// The pid of a process that has ended.
pid_t gone_pid() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("true"), nullptr};
  EXPECT_EQ(posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return pid;
}

// Every entry below `dir`, as paths relative to it.
std::set<std::string> contents(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// Creates `relative` below `dir`: a folder holding one file when it ends in "/", else a file.
void plant(const fs::path& dir, const std::string& relative) {
  if (relative.ends_with('/')) {
    fs::create_directories(dir / relative);
    test::write_file(dir / relative / "conversation.json", "{\"messages\":[\"in the clear\"]}");
  } else {
    fs::create_directories((dir / relative).parent_path());
    test::write_file(dir / relative, "partial");
  }
}

TEST(StartUpSweep, WhatAGoneProcessLeftGoesAndWhatARunningOneUsesStays) {
  test::OneLocation loc;
  auto temp = platform::private_temp_root();
  ASSERT_TRUE(temp) << temp.error();
  const std::string gone = std::to_string(gone_pid()), self = std::to_string(::getpid());

  // A verified export of this process: its folder stays. The same folder named for a process
  // that is gone goes, with the decrypted files in it.
  auto running = verified_export::WorkFolder::create();
  ASSERT_TRUE(running) << running.error();
  const std::string running_name = running->path().filename().string();
  ASSERT_EQ(running_name.rfind("qvl-vexport-" + self + "-", 0), 0u) << running_name;
  const std::string killed_export = "qvl-vexport-" + gone + running_name.substr(12 + self.size());
  plant(*temp, killed_export + "/");
  test::write_file(*temp / killed_export / "transcript.pdf", "%PDF-1.4");

  struct Leftover {
    const char* what;
    std::string name;  // relative to its folder; a folder when it ends in "/"
    bool swept;
  };
  const std::string scratch(platform::kScratchFilePrefix);
  const std::vector<Leftover> in_temp = {
      {"temporary manifest",
       "quillvault-manifest-" + gone + "-20261217-101010-0-0123456789abcdef.db", true},
      {"temporary manifest",
       "quillvault-manifest-" + self + "-20261217-101010-0-0123456789abcdef.db", false},
      {"PDF being printed", "quillvault-pdf-" + gone + "-0123456789abcdef.pdf", true},
      {"PDF being printed", "quillvault-pdf-" + self + "-0123456789abcdef.pdf", false},
      {"scratch file", scratch + gone + "-0123456789abcdef", true},
      {"scratch file", scratch + self + "-0123456789abcdef", false},
      {"report replaced", ".quillvault-pmd3-selftest.txt.tmp-0123456789abcdef", true},
      {"self-test report", "quillvault-pmd3-selftest.txt", false},
      {"no pid", "qvl-vexport-spill-0123456789abcdef", false},
  };
  const std::vector<Leftover> in_location = {
      {"live backup being deleted", ".deleting-" + gone + "-0123456789abcdef/", true},
      {"live backup being deleted", ".deleting-" + self + "-0123456789abcdef/", false},
      {"snapshot being deleted", "archives/DEV/.deleting-" + gone + "-0123456789abcdef/", true},
      {"snapshot being deleted", "archives/KEPT/.deleting-" + self + "-0123456789abcdef/", false},
      {"another snapshot", "archives/KEPT/2026-01-01_000000/", false},
  };
  for (const auto& l : in_temp) plant(*temp, l.name);
  for (const auto& l : in_location) plant(loc.root(), l.name);

  clear_interrupted_builds();

  std::set<std::string> left = contents(*temp);
  EXPECT_FALSE(left.count(killed_export)) << "a killed export's decrypted files stay";
  EXPECT_TRUE(left.count(running_name + "/attachments")) << "a running export's folder went";
  for (const auto& l : in_temp)
    EXPECT_EQ(left.count(l.name), l.swept ? 0u : 1u) << l.what << ": " << l.name;
  left = contents(loc.root());
  for (const auto& l : in_location) {
    std::string name = l.name.substr(0, l.name.size() - 1);
    EXPECT_EQ(left.count(name), l.swept ? 0u : 1u) << l.what << ": " << name;
  }
  // The device folder a killed delete of its last snapshot emptied goes with it.
  EXPECT_FALSE(left.count("archives/DEV"));
  EXPECT_TRUE(left.count("archives"));
}

}  // namespace
}  // namespace qv::archives
