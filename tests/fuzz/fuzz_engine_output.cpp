// libFuzzer target: what the backup engine prints. The input is its device list (JSON), a NUL,
// then the error output of a backup run. The list's devices come out once per udid; the error
// output is cut into lines the same way whatever pieces it arrives in, and its tail stays
// within 4,000 bytes.
#include "fuzz_support.h"
#include "pmd3/backup_output.h"
#include "pmd3/devices.h"
#include "pmd3/engine.h"

#include <set>
#include <string>
#include <vector>

namespace {

// The lines of `bytes` fed in pieces of 1 to `step` bytes (all at once when `step` is 0).
std::vector<std::string> lines_of(std::string_view bytes, std::size_t step) {
  std::vector<std::string> lines;
  qv::pmd3::LineSplitter splitter;
  for (std::size_t n = 0; !bytes.empty(); ++n) {
    std::size_t take = step == 0 ? bytes.size() : std::min(bytes.size(), 1 + (n * 5) % step);
    splitter.feed(bytes.substr(0, take), [&](std::string_view line) { lines.emplace_back(line); });
    bytes.remove_prefix(take);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = qv::fuzz::split(qv::fuzz::as_text(data, size), 2);
  if (auto raw = qv::pmd3::parse_device_list(parts[0])) {
    auto devices = qv::pmd3::dedupe_devices(*raw);
    std::set<std::string> udids;
    for (const auto& device : devices) {
      qv::fuzz::check(udids.insert(device.udid).second, "one device per udid");
      (void)qv::pmd3::to_json(device);
    }
  }
  std::string_view err = parts[1];
  auto lines = lines_of(err, 0);
  qv::fuzz::check(lines == lines_of(err, 1 + size % 13), "lines do not depend on the pieces");
  qv::pmd3::ErrorTail tail;
  auto ignore = [](std::string_view, const qv::json::Json&) {};
  for (const auto& line : lines) {
    qv::pmd3::handle_stderr_line(ignore, line, tail);
    qv::fuzz::check(tail.text.size() <= 4000, "the error tail keeps within 4,000 bytes");
  }
  (void)qv::pmd3::classify_failure(tail.text);
  (void)qv::pmd3::short_pmd3_error(err);
  (void)qv::pmd3::classify_list_devices_failure(err);
  (void)qv::pmd3::has_error_log_line(err);
  (void)qv::pmd3::last_number_line(err);
  (void)qv::pmd3::parse_clock(err);
  return 0;
}
