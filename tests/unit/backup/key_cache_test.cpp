// The process-wide memo of derived keys: a Manifest.plist replaced while keys are derived, keys
// that stop opening their backup, and forgetting a password.
#include "backup/key_cache.h"

#include <gtest/gtest.h>

#include "backup/open_device.h"
#include "backup/reader.h"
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

}  // namespace
}  // namespace qv::backup
