// The process-wide memo of derived keys: a Manifest.plist replaced while keys are derived, keys
// that stop opening their backup, and forgetting a password, for the memo and for one device's
// keys and work folders.
#include "backup/key_cache.h"

#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "backup/open_device.h"
#include "backup/reader.h"
#include "backup/work_folder.h"
#include "support/test_support.h"
#include "util/elastic_pool.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

struct KeysMemoTest : ::testing::Test {
  void SetUp() override {
    // Two backups with one password and different keybags.
    for (auto [dir, seed] : {std::pair{a, "1"}, std::pair{b, "2"}})
      test::run_fixture(
          {"--scenario", "encrypted", "--password", "pw", "--seed", seed, "--out", dir.string()});
  }
  void TearDown() override { set_after_keybag_read_hook_for_tests({}); }

  test::Sandbox sandbox;
  test::TempDir tmp;
  fs::path a = tmp / "a", b = tmp / "b";
};

TEST_F(KeysMemoTest, KeysComeFromTheKeybagThatNamedThem) {
  const std::string plist_a = test::read_file(a / "Manifest.plist");
  const std::string plist_b = test::read_file(b / "Manifest.plist");
  // Between the read and the derivation, a's Manifest.plist is briefly b's.
  set_after_keybag_read_hook_for_tests([&] { test::write_file(a / "Manifest.plist", plist_b); });
  auto first = derive_keys_once(a, "pw");
  set_after_keybag_read_hook_for_tests({});
  test::write_file(a / "Manifest.plist", plist_a);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(OpenBackup::open_with_keys(a, *first)) << "the keys are a's, read before the swap";
  auto again = derive_keys_once(a, "pw");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "the memo serves them";
  auto opened = OpenBackup::open_with_keys(a, *again);
  EXPECT_TRUE(opened) << opened.error();
}

TEST_F(KeysMemoTest, ForgettingAPasswordEmptiesTheMemo) {
  auto first = derive_keys_once(a, "pw");
  ASSERT_TRUE(first);
  EXPECT_EQ(*derive_keys_once(a, "pw"), *first);
  util::ElasticPool derivations(1, std::chrono::milliseconds(50));
  BackupKeys cache(derivations);
  forget_password(cache, "some-udid");
  auto after = derive_keys_once(a, "pw");
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *first) << "derived anew";
  EXPECT_TRUE(OpenBackup::open_with_keys(a, *after));
}

// The memo must not let a right password stand in for wrong ones: after the right one, each
// wrong one for the same keybag fails as it does before any derivation.
TEST_F(KeysMemoTest, AWrongPasswordAfterTheRightOneStillFails) {
  util::ElasticPool derivations(1, std::chrono::milliseconds(50));
  BackupKeys cache(derivations);
  forget_password(cache, "some-udid");  // an empty memo, as in a fresh process
  auto fresh = derive_keys_once(a, "not-pw");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), "Wrong backup password.");
  auto right = derive_keys_once(a, "pw");
  ASSERT_TRUE(right) << right.error();
  for (const char* wrong : {"not-pw", "PW", "pw ", ""}) {
    auto after = derive_keys_once(a, wrong);
    ASSERT_FALSE(after) << "the memo gave keys for \"" << wrong << "\"";
    EXPECT_EQ(after.error(), fresh.error()) << wrong;
  }
}

// What the cache opens a folder with as its keys and passwords change: the folder is a's, then
// b's bytes (a new keybag under the same password, as after the device's next encrypted
// backup); the expected keys are named by the backup that proves them.
TEST_F(KeysMemoTest, TheCacheOpensWithKeysThatStillOpenTheFolder) {
  util::ElasticPool derivations(1, std::chrono::milliseconds(50));
  BackupKeys cache(derivations);
  forget_password(cache, "U");
  const fs::path dir = tmp / "live";
  int copies = 0;
  auto become = [&](const fs::path& from) {
    fs::create_directories(dir);
    for (const char* name : {"Manifest.plist", "Manifest.db"})
      test::write_file(dir / name, test::read_file(from / name));
    // A new modification time for each copy, as the work folder tells Manifest.db files apart
    // by size and time, and a's and b's have one size.
    fs::last_write_time(dir / "Manifest.db",
                        fs::file_time_type::clock::now() + std::chrono::seconds(++copies));
  };
  become(a);
  auto locked = cache.open(dir, "U");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), kEncryptedLocked) << "no keys and no password";

  cache.remember_password("U", "pw");
  auto first = cache.open(dir, "U");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->decryption());
  auto keys_a = first->decryption()->keys;
  EXPECT_EQ(cache.usable_keys(dir, "U"), keys_a) << "the proven keys are cached";

  become(b);
  auto second = cache.open(dir, "U");
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->decryption());
  EXPECT_NE(second->decryption()->keys, keys_a) << "a's keys no longer open it";
  EXPECT_TRUE(OpenBackup::open_with_keys(b, second->decryption()->keys)) << "they are b's";
  EXPECT_EQ(cache.usable_keys(dir, "U"), second->decryption()->keys);

  cache.remember_password("U", "not-pw");
  become(a);
  auto wrong = cache.open(dir, "U");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kEncryptedLocked) << "b's cached keys and a wrong password";
  EXPECT_EQ(cache.usable_keys(dir, "U"), nullptr);
}

// Turning encryption off for one device: its password, its cached keys and the decrypted work
// folders of its backup and snapshots go; another device's stay as they were.
TEST(ForgetPassword, DropsOneDevicesKeysAndWorkFoldersOnly) {
  test::OneLocation loc;
  const std::string a = "DEVICEAAAA", b = "DEVICEBBBB", snapshot = a + "@20240101-090000";
  const fs::path live_a = loc.root() / a, live_b = loc.root() / b;
  const fs::path snap_a = loc.root() / "archives" / a / "20240101-090000";
  for (auto [udid, dir, pw] :
       {std::tuple{a, live_a, "pa"}, std::tuple{a, snap_a, "pa"}, std::tuple{b, live_b, "pb"}})
    test::run_fixture(
        {"--scenario", "encrypted", "--udid", udid, "--password", pw, "--out", dir.string()});
  util::ElasticPool derivations(1, std::chrono::milliseconds(50));
  BackupKeys cache(derivations);
  ASSERT_TRUE(unlock_backup(cache, a, "pa"));
  ASSERT_TRUE(unlock_backup(cache, b, "pb"));
  auto opened_snapshot = open_device(cache, snapshot);
  ASSERT_TRUE(opened_snapshot) << opened_snapshot.error();
  std::vector<fs::path> work;
  for (const auto& dir : {live_a, snap_a, live_b}) {
    auto w = reader::work_dir_for(dir);
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(fs::is_directory(*w)) << dir;
    work.push_back(*w);
  }
  auto keys_b = cache.usable_keys(live_b, b);
  ASSERT_NE(keys_b, nullptr);

  forget_password(cache, a);

  EXPECT_FALSE(fs::exists(work[0])) << "the live backup's work folder";
  EXPECT_FALSE(fs::exists(work[1])) << "the snapshot's work folder";
  EXPECT_TRUE(fs::exists(work[2] / "Manifest.db")) << "the other device's work folder";
  EXPECT_EQ(cache.password_for(a), std::nullopt);
  EXPECT_EQ(cache.password_for(b), "pb");
  // The memo is empty now: keys that come back unchanged were kept in the cache.
  EXPECT_EQ(cache.usable_keys(live_b, b), keys_b) << "the other device's cached keys";
  for (const auto& id : {a, snapshot}) {
    auto locked = open_device(cache, id);
    ASSERT_FALSE(locked) << id;
    EXPECT_EQ(locked.error(), kEncryptedLocked) << id;
  }
  auto opened_b = open_device(cache, b);
  EXPECT_TRUE(opened_b) << opened_b.error();
}

}  // namespace
}  // namespace qv::backup
