// libFuzzer target: a bundle's archive.json. A record that reads, written in either form,
// reads back as the same record.
#include "backup/archive.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::backup::archive;
  auto info = parse_archive_info(qv::fuzz::as_text(data, size));
  if (!info) return 0;
  std::string compact = write_compact(*info);
  auto again = parse_archive_info(write_indented(*info));
  qv::fuzz::check(again && write_compact(*again) == compact, "indented record reads back");
  auto from_compact = parse_archive_info(compact);
  qv::fuzz::check(from_compact && to_json(*from_compact) == to_json(*info),
                  "compact record reads back");
  (void)parse_backup_id(info->id);
  return 0;
}
