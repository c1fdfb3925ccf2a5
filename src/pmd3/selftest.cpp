// The engine self-test. The report file lives in the private temporary root, replaced by
// rename so that a reader never sees half a report.
#include "pmd3/selftest.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/temp_root.h"
#include "pmd3/engine.h"
#include "util/atomic_file.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace qv::pmd3 {
namespace {

// Runs one engine query, turns its outcome into a pass flag with a line of text, and builds a
// report that is then written, printed and followed by the end of the process. The pass flag
// travels from version_query through SelftestReport to the exit status. A failed query does not
// cut this path short, so a report also comes out when the engine could not be started.
struct TestResult {
  bool passed;
  std::string text;
};

TestResult version_query() {
  QueryOutcome outcome = run_short_query({"version"}, milliseconds(20000), false);
  if (std::holds_alternative<TimedOut>(outcome)) return {false, "pymobiledevice3 version timed out"};
  if (auto* failed = std::get_if<NotStarted>(&outcome))
    return {false, "spawn failed: " + failed->text()};
  // The other two alternatives have returned by now, so this std::get cannot throw.
  const auto& exited = std::get<Exited>(outcome);
  std::string out = util::trim(util::from_utf8_lossy(exited.out));
  std::string err = util::trim(util::from_utf8_lossy(exited.err));
  // An engine that exits 0 but prints only to its error output still has that text shown.
  if (exited.success()) return {true, "OK: pymobiledevice3 version => " + (out.empty() ? err : out)};
  // Exit code 3 with the error text "bad" reads "ran but exited Some(3): bad"; an end by signal
  // reads "None".
  std::string code = exited.exit_code ? fmt::format("Some({})", *exited.exit_code) : "None";
  return {false, fmt::format("ran but exited {}: {}", code, err)};
}

}  // namespace

SelftestReport pmd3_selftest_report() {
  SelftestReport report;
  report.text = "pmd3 self-test\n";
  report.text += "resolution: " + pmd3_resolution_debug() + "\n";
  TestResult result = version_query();
  report.passed = result.passed;
  report.text += result.passed ? "result: " + result.text + "\n"
                               : "result: FAILED - " + result.text + "\n";
  return report;
}

int write_and_print_selftest(const SelftestReport& report) {
  // The line naming the path goes into this copy only; the file gets the bare report.
  std::string printed = report.text;
  if (auto root = platform::private_temp_root()) {
    auto path = *root / kSelftestFileName;
    // The report is printed whether or not the file could be written.
    (void)util::write_file_atomic(path, report.text, 0600);
    printed += "(written to " + util::display_path(path) + ")\n";
  }
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  std::fflush(stdout);
  return report.passed ? 0 : 1;
}

void run_pmd3_selftest() { std::exit(write_and_print_selftest(pmd3_selftest_report())); }

}  // namespace qv::pmd3
