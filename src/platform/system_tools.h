// What macOS answers through its own tools and volume queries, asked the Linux way: free space
// by statvfs, and the `defaults` tool as a real child process, which is simply absent here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// Bytes available to unprivileged users on the volume holding `path`; none when it cannot tell.
std::optional<std::uint64_t> available_bytes(const std::string& path);

// `{tool} read {domain} {key}` run without a shell, its output trimmed of Unicode white space;
// none when the tool is missing, fails or answers nothing. `tool` is looked up on the search
// path unless it holds a slash.
std::optional<std::string> read_default(const std::string& domain, const std::string& key,
                                        const std::string& tool = "defaults");

}  // namespace qv::platform
