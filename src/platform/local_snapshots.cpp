// The snapshot tool as a child process, its output read to the end and dropped.
#include "platform/local_snapshots.h"

#include <cerrno>
#include <cstdlib>

#include "util/process.h"

namespace qv::platform {
namespace {

ToolRun run_tool(std::vector<std::string> args) {
  process::Command command(snapshot_tool(), std::move(args));
  command.output_cap = 64 * 1024;
  auto outcome = process::run_command(command);
  if (!outcome) return ToolRun::Unavailable;
  return ToolRun::Ran;
}

}  // namespace

std::string snapshot_tool() {
  const char* v = std::getenv("QUILLVAULT_TMUTIL");
  if (v && *v) return v;
  return "/usr/bin/tmutil";
}

ToolRun exclude_from_system_backups(const std::string& folder) {
  return run_tool({"addexclusion", folder});
}

ToolRun thin_local_snapshots(const std::string& mount_point, std::uint64_t bytes) {
  return run_tool({"thinlocalsnapshots", mount_point, std::to_string(bytes), "4"});
}

}  // namespace qv::platform
