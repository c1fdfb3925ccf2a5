// Property lists from a hostile drive, through their readers: a file nested 100,000 deep fails
// cleanly with each reader's own text, and Status.plist dates convert with sign and range kept.
#include <gtest/gtest.h>

#include "backup/listing.h"
#include "backup/reader.h"
#include "backup/unlocked_keys.h"
#include "support/plist_bytes.h"
#include "support/test_support.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

// Says that the backup isn't encrypted, so a folder can be listed without keys while the test
// varies its other plists.
const char* kPlainManifest =
    "<plist><dict><key>IsEncrypted</key><false/></dict></plist>";

TEST(HostilePlist, DeepFilesFailWithTheReadersTexts) {
  test::TempDir tmp;
  // One buffer serves as Manifest.plist, file record and Status.plist, so the readers differ only
  // in the text they put before the same cause.
  const std::string deep = test::deep_bplist(100000);
  fs::path backup = tmp / "deep-manifest";
  fs::create_directories(backup);
  test::write_file(backup / "Manifest.plist", deep);
  // Present so that a missing database can't be the cause of the failure.
  test::write_file(backup / "Manifest.db", "");
  auto opened = OpenBackup::open_with_keys(backup, nullptr);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Unable to read Manifest.plist: property list is nested too deeply");

  auto record = read_file_record(deep);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error(), "file blob: not a plist: property list is nested too deeply");

  // A deep Status.plist or Info.plist leaves its values out of the listing.
  fs::path location = tmp / "location", device = location / "device";
  fs::create_directories(device);
  test::write_file(device / "Manifest.plist", kPlainManifest);
  test::write_file(device / "Manifest.db", "");
  test::write_file(device / "Status.plist", deep);
  test::write_file(device / "Info.plist", test::deep_xml_plist(100000));
  auto listed = list_known_backups_in(location);
  ASSERT_EQ(listed.size(), 1u);
  // None of the plists supplies a udid here, so it comes from the folder's name.
  EXPECT_EQ(listed[0].udid, "device");
  EXPECT_FALSE(listed[0].last_backup_date_ms);
  EXPECT_FALSE(listed[0].device_name);
}

TEST(HostilePlist, StatusDatesConvertWithSignFractionAndRange) {
  struct Case {
    // Property list dates count from 2001-01-01 UTC, which is 978307200 seconds after the Unix
    // epoch.
    double seconds_since_2001;
    std::optional<int64_t> ms;
  };
  // The result is (seconds + 978307200) * 1000: -0.25 gives 978307199.75 s, hence 978307199750 ms.
  // Zero is the lowest result here, and half a second earlier gives no date. The 2080 row is
  // beyond a signed 32-bit count of seconds even before the offset is added.
  const Case cases[] = {
      {-978307200.5, std::nullopt},       // 1969-12-31T23:59:59.5Z
      {-978307200, 0},                    // 1970-01-01T00:00:00Z
      {-978307199.5, 500},
      {-0.25, 978307199750},              // 2000-12-31T23:59:59.75Z
      {0, 978307200000},
      {1.5, 978307201500},
      {2492985600, 3471292800000},        // 2080-01-01
      {1e300, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_ms_of_date(c.seconds_since_2001), c.ms) << c.seconds_since_2001;

  // The same through a binary Status.plist of plistlib's.
  test::TempDir tmp;
  fs::path device = tmp / "device";
  fs::create_directories(device);
  test::write_file(device / "Manifest.plist", kPlainManifest);
  test::write_file(device / "Manifest.db", "");
  // 750000 microseconds past 23:59:59 is a quarter second before 2001, so the file holds the
  // table's -0.25 and must list as the same milliseconds.
  const char* write = R"(
import plistlib, sys, datetime
with open(sys.argv[1], "wb") as f:
  plistlib.dump({"Date": datetime.datetime(2000, 12, 31, 23, 59, 59, 750000)}, f, fmt=plistlib.FMT_BINARY)
)";
  // Needs python3 on the path; the last argument reaches the script as sys.argv[1].
  ASSERT_EQ(test::run_process({"python3", "-c", write, (device / "Status.plist").string()}).exit_code, 0);
  auto listed = list_known_backups_in(tmp.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].last_backup_date_ms, 978307199750);
}

}  // namespace
}  // namespace qv::backup
