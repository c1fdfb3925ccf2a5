// The self-test's report for each way the engine's version query can end; and list_devices
// through qv-dev against the fake engine, as the page gets it.
#include "pmd3/selftest.h"

#include <gtest/gtest.h>

#include "support/fake_engine.h"

namespace qv::pmd3 {
namespace {

using json::Json;
using test::FakeEngine;

// The report is cut from "result: " to its end, so these checks do not depend on the resolution
// line before it. If the marker were missing, substr would throw and fail the test.
std::string result_line(Json reply) {
  FakeEngine engine(Json::array({{{"args", {"version"}}, {"replies", {std::move(reply)}}}}));
  auto report = pmd3_selftest_report();
  auto at = report.text.find("result: ");
  return report.text.substr(at);
}

TEST(Selftest, ReportsEachEnding) {
  EXPECT_EQ(result_line({{"stdout", "  4.14.6\n"}}), "result: OK: pymobiledevice3 version => 4.14.6\n");
  // The version is taken from standard error when standard output has none, and blanks around it
  // are trimmed.
  EXPECT_EQ(result_line({{"stderr", "4.2.0\n"}}), "result: OK: pymobiledevice3 version => 4.2.0\n");
  EXPECT_EQ(result_line({{"stderr", " broken \n"}, {"exit", 3}}),
            "result: FAILED - ran but exited Some(3): broken\n");
  // An engine ended by a signal has no exit code, which the report writes as None, where a real
  // code appears as Some(3).
  EXPECT_EQ(result_line({{"stderr", "killed\n"}, {"signal", 9}}),
            "result: FAILED - ran but exited None: killed\n");
}

TEST(Selftest, TheApplicationWritesTheReportAndExitsWithItsResult) {
#ifndef QV_QUILLVAULT
  // The test needs the path of the built application, which is defined only in builds with the
  // desktop shell.
  GTEST_SKIP() << "built without the desktop shell";
#else
  qv::test::Sandbox sandbox;
  auto env = sandbox.env();
  // This entry must stay the last one in the list, because the second run replaces it through
  // env.back().
  env.push_back("QV_FAKE_PMD3_SCENARIO=");
  auto path = sandbox.cache() / "com.quillvault.app/tmp" / std::string(kSelftestFileName);
  std::string resolution = "resolution: [resolved='" + test::kFakeEngine + "' exists=true resource_dir=unset]\n";

  // The engine path is added to a copy, which leaves the scenario entry at the end of the shared
  // list.
  auto passed = qv::test::run_process({QV_QUILLVAULT, "--pmd3-selftest"}, "",
                                      [&] { auto e = env; e.push_back("QUILLVAULT_PMD3=" + test::kFakeEngine); return e; }());
  EXPECT_EQ(passed.exit_code, 0) << passed.err;
  std::string report = "pmd3 self-test\n" + resolution + "result: OK: pymobiledevice3 version => 4.14.6\n";
  EXPECT_EQ(qv::test::read_file(path), report);
  // The line that names the file is printed but is not part of the file itself.
  EXPECT_EQ(passed.out, report + "(written to " + path.string() + ")\n");

  // An engine that answers its version with a failure.
  qv::test::TempDir dir;
  qv::test::write_file(dir / "s.json", R"({"rules":[{"args":["version"],"replies":[{"stderr":"boom\n","exit":2}]}]})");
  env.back() = "QV_FAKE_PMD3_SCENARIO=" + (dir / "s.json").string();
  env.push_back("QUILLVAULT_PMD3=" + test::kFakeEngine);
  auto failed = qv::test::run_process({QV_QUILLVAULT, "--pmd3-selftest"}, "", env);
  // The application exits with 1 for any failed self-test shown here, not with the engine's own
  // code of 2, which appears only in the report.
  EXPECT_EQ(failed.exit_code, 1);
  // The file holds the second report alone, so a new run replaces the old report instead of adding
  // to it.
  EXPECT_EQ(qv::test::read_file(path),
            "pmd3 self-test\n" + resolution + "result: FAILED - ran but exited Some(2): boom\n");
#endif
}

TEST(QvDev, ListDevicesGivesTheRecordsOfTheEnginesList) {
  qv::test::Sandbox sandbox;
  // This engine object supplies the scenario file. The program under test runs with the sandbox's
  // environment, so the engine path and the scenario have to be handed over below.
  FakeEngine engine(Json::array(
      {{{"args", {"usbmux", "list"}},
        {"replies", {{{"warnings", true},
                      {"devices", {{{"UniqueDeviceID", "00008030-001A"}, {"ConnectionType", "USB"},
                                    {"DeviceName", "Anna's iPhone"}, {"ProductType", "iPhone12,1"},
                                    {"ProductVersion", "17.5.1"}, {"BuildVersion", "21F90"},
                                    {"DeviceClass", "iPhone"}}}}}}}}}));
  auto env = sandbox.env();
  env.push_back(std::string("QUILLVAULT_PMD3=") + test::kFakeEngine);
  env.push_back("QV_FAKE_PMD3_SCENARIO=" + (engine.dir() / "scenario.json").string());
  auto r = qv::test::run_process({QV_QV_DEV, "invoke", "list_devices"}, "", env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The build version and device class from the engine are left out of the record. The answer is a
  // single line of JSON that wraps the list in ok and value.
  EXPECT_EQ(r.out,
            R"({"ok":true,"value":[{"udid":"00008030-001A","connection":"usb","name":"Anna's iPhone",)"
            R"("product_type":"iPhone12,1","product_version":"17.5.1","paired":true}]})"
            "\n");
}

}  // namespace
}  // namespace qv::pmd3
