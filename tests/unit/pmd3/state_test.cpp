// The engine's process state: the set-once resource folder cell and the cancel slot of runs.
#include <gtest/gtest.h>

#include "pmd3/backup_control.h"
#include "pmd3/resource_dir.h"

namespace qv::pmd3 {
namespace {

TEST(ResourceDirCell, TheFirstSettingWinsAndNoFolderIsAState) {
  ResourceDirCell unset;
  EXPECT_FALSE(unset.get()) << "not set yet";

  ResourceDirCell empty;
  EXPECT_TRUE(empty.set(std::nullopt));
  EXPECT_FALSE(empty.set(std::filesystem::path("/later")));
  ASSERT_TRUE(empty.get());
  EXPECT_FALSE(*empty.get()) << "set, holding no folder";

  ResourceDirCell folder;
  EXPECT_TRUE(folder.set(std::filesystem::path("/opt/quillvault/share")));
  EXPECT_FALSE(folder.set(std::nullopt));
  EXPECT_EQ(folder.get(), std::optional(std::optional(std::filesystem::path("/opt/quillvault/share"))));
}

TEST(BackupControl, CancelReachesOnlyTheRunRegisteredLast) {
  BackupControl control;
  cancel_backup(control);  // nothing runs: nothing happens
  auto first = control.start_run();
  auto second = control.start_run();
  control.finish_run(first);  // an earlier run ending leaves the later one registered
  cancel_backup(control);
  EXPECT_FALSE(first->cancelled.load());
  EXPECT_TRUE(second->cancelled.load());
  control.finish_run(second);
  auto third = control.start_run();
  EXPECT_FALSE(third->cancelled.load()) << "a new run starts with a fresh signal";
}

}  // namespace
}  // namespace qv::pmd3
