// Listing, unlocking and inspecting backups through qv-dev, on a generated tree of locations.
#include <gtest/gtest.h>

#include "backup/listing.h"
#include "support/qv_dev_session.h"
#include "support/test_support.h"
#include "util/json.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Each test gets its own sandbox and its own generated tree. The Json describes what was
// generated, so expectations are looked up in it instead of being written out here.
struct ListingTest : ::testing::Test {
  test::Sandbox sandbox;
  test::TempDir tmp;
  Json tree;

  void SetUp() override { tree = test::generate_location_tree(sandbox, tmp.path()); }

  // Looks only in location "a", as a device may also appear in another one. Gives an empty string
  // if the scenario isn't there.
  std::string device(const std::string& scenario) const {
    for (const auto& d : tree["devices"])
      if (d["scenario"] == scenario && d["location"] == "a") return d["udid"];
    return "";
  }

  // Answers come back in the order of the calls, each with a "value" or an "error". Passwords
  // given to unlock_backup serve the later calls of the same session.
  std::vector<Json> session(const std::vector<std::pair<std::string, Json>>& calls) {
    return test::qv_dev_session(calls, sandbox.env());
  }
};

// Keeps the list's order, which the tests compare along with the udids.
std::vector<std::string> udids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b["udid"]);
  return out;
}

TEST_F(ListingTest, ListsEveryLocationAndRemembersUnpluggedOnes) {
  const std::string modern = device("modern"), encrypted = device("encrypted");
  std::string legacy, undated;
  for (const auto& d : tree["devices"]) {
    if (d["scenario"] == "legacy") legacy = d["udid"];
    // The device without a date is told apart by its null date in location "b".
    if (d["location"] == "b" && d["last_backup_date_ms"].is_null()) undated = d["udid"];
  }
  auto first = session({{"list_known_backups", Json::object()}})[0]["value"];
  // Newest first, the undated one last; the device in two locations once, from the first.
  EXPECT_EQ(udids_of(first), (std::vector<std::string>{encrypted, legacy, modern, undated}));
  for (const auto& b : first) EXPECT_EQ(b["connected"], true);
  EXPECT_EQ(first[0]["encrypted"], true);
  // The tree has an order of its own: its device 1 is the encrypted one, listed first, and its
  // device 0 the modern one, listed third.
  EXPECT_EQ(first[0]["device_name"], tree["devices"][1]["device_name"]);
  EXPECT_TRUE(first[3]["product_type"].is_null());
  EXPECT_EQ(first[2]["last_backup_date_ms"], tree["devices"][0]["last_backup_date_ms"]);

  // Drive b goes away: its devices come from the index, marked not connected.
  fs::path b = tree["locations"]["b"].get<std::string>();
  // The settings still name the old path, so the location now looks disconnected while its files
  // remain intact.
  fs::rename(b, tmp / "b-unplugged");
  // A new session, so what it knows of drive b must have been saved by the first one.
  auto second = session({{"list_known_backups", Json::object()}})[0]["value"];
  EXPECT_EQ(udids_of(second), udids_of(first));
  for (const auto& entry : second)
    EXPECT_EQ(entry["connected"], entry["udid"] != legacy && entry["udid"] != undated) << entry;
}

TEST_F(ListingTest, EncryptedBackupIsLockedUntilUnlockedBySnapshotId) {
  const std::string udid = device("encrypted");
  std::string snapshot;
  for (const auto& s : tree["snapshots"])
    if (s["udid"] == udid) snapshot = s["id"];
  ASSERT_FALSE(snapshot.empty());
  // The order matters, as each answer depends on the unlock attempts before it and is checked by
  // its position. The first two calls see the locked state, the fourth shows that a wrong password
  // changes nothing, and those after the fifth see the backup unlocked.
  auto answers = session({
      {"backup_needs_password", {{"udid", udid}}},
      {"inspect_backup", {{"udid", udid}}},
      {"unlock_backup", {{"udid", snapshot}, {"password", "not it"}}},
      {"backup_needs_password", {{"udid", udid}}},
      {"unlock_backup", {{"udid", snapshot}, {"password", "pw"}}},
      {"backup_needs_password", {{"udid", udid}}},
      {"backup_needs_password", {{"udid", snapshot}}},
      {"inspect_backup", {{"udid", udid}}},
      {"backup_needs_password", {{"udid", device("modern")}}},
      {"backup_needs_password", {{"udid", "nobody"}}},
      {"unlock_backup", {{"udid", "a/b"}, {"password", "pw"}}},
  });
  EXPECT_EQ(answers[0]["value"], true);
  EXPECT_EQ(answers[1]["error"], "__QV_ENCRYPTED_LOCKED__");
  EXPECT_EQ(answers[2]["error"], "Wrong backup password.");
  EXPECT_EQ(answers[3]["value"], true);
  EXPECT_EQ(answers[4]["value"], nullptr) << answers[4];
  EXPECT_EQ(answers[5]["value"], false);  // the password serves the live backup too
  EXPECT_EQ(answers[6]["value"], false);
  const Json& inspection = answers[7]["value"];
  EXPECT_EQ(inspection["udid"], udid);
  EXPECT_EQ(inspection["backup_path"], tree["locations"]["a"].get<std::string>() + "/" + udid);
  // The database of an encrypted backup is read from a decrypted copy in the work folder, not from
  // the backup itself.
  EXPECT_NE(inspection["sms_db_path"].get<std::string>().find("quillvault-decrypted"),
            std::string::npos);
  EXPECT_GT(inspection["sms_db_bytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(answers[8]["value"], false);
  EXPECT_EQ(answers[9]["error"], "That backup is on a location that isn't connected.");
  EXPECT_EQ(answers[10]["error"], "Invalid device id: \"a/b\"");
}

TEST_F(ListingTest, MediaScopeCoversLocationsLinksAndTheScratchFolder) {
  Json settings = Json::object();
  settings["locations"] = Json::array({tree["settings_hint"]["symlinked_location"],
                                       tree["locations"]["unplugged"]});
  // Must be written before grant_media_scope, which is given only the scope and has to find the
  // locations itself.
  test::write_file(sandbox.app_config() / "settings.json", json::dump_pretty(settings));
  platform::AssetScope scope;
  grant_media_scope(scope);
  // The settings name only the link, yet the resolved folder has to be allowed as well as the path
  // through the link.
  fs::path real = fs::canonical(tree["locations"]["a"].get<std::string>());
  EXPECT_TRUE(scope.allows(real / device("modern") / "Manifest.db"));
  EXPECT_TRUE(scope.allows(fs::path(tree["settings_hint"]["symlinked_location"].get<std::string>()) /
                           "x"));
  // A folder beside the locations stays outside, so the grant doesn't spread to their parent.
  EXPECT_FALSE(scope.allows(tmp / "tree" / "elsewhere"));
  EXPECT_TRUE(scope.allows(sandbox.cache() / "com.quillvault.app/tmp/quillvault-decrypted/x/y"));
}

}  // namespace
}  // namespace qv::backup
