// libFuzzer target: groups.json, as a bundle carries it. A document that reads is written and
// read back unchanged, and merging it into a copy of itself twice changes nothing the second time.
#include "fuzz_support.h"
#include "groups/group.h"
#include "groups/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::groups;
  auto file = parse_groups_file(qv::fuzz::as_text(data, size));
  if (!file) return 0;
  auto again = parse_groups_file(serialize_groups_file(*file));
  qv::fuzz::check(again && *again == *file, "written groups read back unchanged");
  GroupsFile merged = *file;
  merge_groups(merged, *file);
  GroupsFile twice = merged;
  merge_groups(twice, *file);
  qv::fuzz::check(twice == merged, "a second merge of the same bundle changes nothing");
  return 0;
}
