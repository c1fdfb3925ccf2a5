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
  // Setting no folder still counts as setting, so the later path is refused. The outer optional
  // tells whether the cell was set, the inner one whether there is a folder.
  EXPECT_TRUE(empty.set(std::nullopt));
  EXPECT_FALSE(empty.set(std::filesystem::path("/later")));
  ASSERT_TRUE(empty.get());
  EXPECT_FALSE(*empty.get()) << "set, holding no folder";

  ResourceDirCell folder;
  EXPECT_TRUE(folder.set(std::filesystem::path("/opt/quillvault/share")));
  EXPECT_FALSE(folder.set(std::nullopt));
  // A later setting of no folder does not clear the path already held.
  EXPECT_EQ(folder.get(), std::optional(std::optional(std::filesystem::path("/opt/quillvault/share"))));
}

TEST(BackupControl, CancelReachesTheRunUntilItsEngineHasEnded) {
  BackupControl control;
  cancel_backup(control);  // nothing runs: nothing happens
  auto run = control.begin("DEV");
  ASSERT_TRUE(run);
  EXPECT_TRUE(control.is_running("DEV"));
  EXPECT_FALSE(control.is_running("OTHER"));
  EXPECT_EQ(control.begin("OTHER").error(), kBackupAlreadyRunning) << "one run at a time";

  // The signal belongs to the run, so this pointer is used only until the run is reset below.
  CancelSignal* signal = &(*run)->signal();
  EXPECT_FALSE(signal->pending());
  cancel_backup(control);  // still preparing: the run is cancelled all the same
  EXPECT_TRUE(signal->pending());
  EXPECT_TRUE(signal->pending()) << "looking leaves the wake-up in place";
  EXPECT_TRUE(signal->consume());
  EXPECT_FALSE(signal->consume());
  cancel_backup(control);
  cancel_backup(control);
  EXPECT_TRUE(signal->consume()) << "a wake-up nobody waited for is kept";
  EXPECT_FALSE(signal->consume()) << "two wake-ups keep one";
  (*run)->disarm();
  // Once disarmed, the run no longer hears a cancel, though it still holds the slot until it is
  // reset.
  cancel_backup(control);
  EXPECT_FALSE(signal->consume());

  run->reset();
  EXPECT_FALSE(control.is_running("DEV"));
  auto other = control.begin("OTHER");
  EXPECT_TRUE(other) << "the slot is free again";

  // Shutting down does two things: it wakes the run that holds the slot and closes the slot for
  // good, even after that run has gone.
  control.shut_down();  // quitting while that run still prepares
  EXPECT_TRUE((*other)->signal().consume()) << "a run still preparing is cancelled too";
  other->reset();
  EXPECT_FALSE(control.begin("DEV")) << "no new run while quitting";
}

}  // namespace
}  // namespace qv::pmd3
