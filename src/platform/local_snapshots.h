// The system tool behind local snapshots and backup exclusions (tmutil on macOS). Linux has no
// such tool: QUILLVAULT_TMUTIL names a stand-in (the tests' fake); without one both calls are
// no-ops that say so.
#pragma once

#include <cstdint>
#include <string>

namespace qv::platform {

// QUILLVAULT_TMUTIL when set and not empty, else "/usr/bin/tmutil".
std::string snapshot_tool();

// Whether the tool could be started at all; its exit status and output never matter.
enum class ToolRun { Ran, Unavailable };

// `{tool} addexclusion {folder}`, waited for without a time limit.
ToolRun exclude_from_system_backups(const std::string& folder);

// `{tool} thinlocalsnapshots {mount_point} {bytes} 4`, waited for without a time limit.
ToolRun thin_local_snapshots(const std::string& mount_point, std::uint64_t bytes);

}  // namespace qv::platform
