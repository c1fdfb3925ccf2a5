/*
 * Checks how HOME, the XDG variables and user-dirs.dirs decide the app's folders. Each test
 * changes the environment through a ScopedEnv, whose destructor puts the old values back before
 * the next test starts. The lookups are repeated after each change, so they must read the
 * environment and the file afresh instead of keeping a first answer. The environment belongs to
 * the whole process, so these tests must not share it with other threads.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qv::platform {
namespace {

// Sets (or, with nullopt, unsets) environment variables and restores them at destruction.
class ScopedEnv {
 public:
  // Name each variable once: restoring runs in the same order, so a repeated name would end at its
  // first changed value.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> changes) {
    for (const auto& [name, value] : changes) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      apply(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name.c_str(), value);
  }

 private:
  // An empty string sets the variable to empty, which differs from unsetting it; the runtime
  // folder test needs both.
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Folders, FollowXdgVariablesAndFallBackBelowHome) {
  ScopedEnv env{{"HOME", "/h"},
                {"XDG_CONFIG_HOME", "/c"},
                {"XDG_DATA_HOME", "relative/ignored"},
                {"XDG_CACHE_HOME", std::nullopt}};
  EXPECT_EQ(home_dir().value(), "/h");
  EXPECT_EQ(app_config_dir().value(), "/c/com.quillvault.app");
  EXPECT_EQ(app_data_dir().value(), "/h/.local/share/com.quillvault.app");
  EXPECT_EQ(app_cache_dir().value(), "/h/.cache/com.quillvault.app");
}

// `dir` is declared before `env`, so the environment is restored before the folder goes away.
TEST(Folders, DocumentsComeFromUserDirs) {
  test::TempDir dir;
  ScopedEnv env{{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}};
  EXPECT_EQ(documents_dir().value(), dir.path()) << "no user-dirs.dirs";
  struct Case {
    const char* line;
    std::string expected;
  };
  // The last three lines name no usable folder, so the answer falls back to HOME itself.
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", (dir / "Dokumente").string()},
      {"  XDG_DOCUMENTS_DIR=\"/srv/My \\\"Docs\\\"\"  ", "/srv/My \"Docs\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"", dir.path().string()},
      {"XDG_DOCUMENTS_DIR=\"relative\"", dir.path().string()},
      {"# XDG_DOCUMENTS_DIR=\"/commented\"", dir.path().string()},
      {"XDG_DOWNLOAD_DIR=\"/elsewhere\"", dir.path().string()},
  };
  std::filesystem::create_directories(dir / ".config");
  for (const auto& c : cases) {
    test::write_file(dir / ".config" / "user-dirs.dirs",
                     std::string("# written by xdg-user-dirs-update\n") + c.line + "\n");
    EXPECT_EQ(documents_dir().value(), c.expected) << c.line;
  }
}

TEST(Folders, HomeFallsBackToThePasswdEntry) {
  ScopedEnv env{{"HOME", std::nullopt}};
  // The path depends on the account running the test, so only its form is checked.
  auto home = home_dir();
  ASSERT_TRUE(home.ok()) << home.error();
  EXPECT_TRUE(home->is_absolute());
}

TEST(Folders, RuntimeFolderOnlyBelowAnAbsoluteXdgRuntimeDir) {
  {
    ScopedEnv env{{"XDG_RUNTIME_DIR", "/run/user/5"}};
    EXPECT_EQ(app_runtime_dir(), std::filesystem::path("/run/user/5/com.quillvault.app"));
  }
  for (auto value : {std::optional<std::string>("run/user/5"), std::optional<std::string>(""),
                     std::optional<std::string>()}) {
    ScopedEnv env{{"XDG_RUNTIME_DIR", value}};
    EXPECT_FALSE(app_runtime_dir()) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace qv::platform
