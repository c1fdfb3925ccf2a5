// The engine self-test run instead of the application with "--pmd3-selftest": asks the
// engine for its version and reports what it found, on standard output and in a file.
#pragma once

#include <string>

namespace qv::pmd3 {

inline constexpr std::string_view kSelftestFileName = "quillvault-pmd3-selftest.txt";

struct SelftestReport {
  std::string text;  // every line ends with "\n"; what goes into the file
  bool passed = false;
};

// Runs the engine's "version" query (20 s, not killed) and builds the report.
SelftestReport pmd3_selftest_report();

// Writes the report to kSelftestFileName in the private temporary root (a failure to write is
// ignored), prints it with a "(written to {})" line, and returns the exit status: 0 when the
// engine answered, 1 otherwise.
int write_and_print_selftest(const SelftestReport& report);

// The self-test as start-up runs it: report, file, output, then the process ends with the
// status. Never returns.
[[noreturn]] void run_pmd3_selftest();

}  // namespace qv::pmd3
