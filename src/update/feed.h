// The release feed: latest.json with one entry per platform, versions compared by semantic
// versioning, and the publication date in the text form the interface shows.
//
//   {"version": "1.2.0", "notes": "…", "pub_date": "2025-03-01T09:05:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<Base64 of the .minisig>"}}}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qv::update {

inline constexpr std::string_view kPlatform = "linux-x86_64";

// One release for this platform as the feed describes it.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // already in the interface's text form
  std::string url;
  std::string signature;  // the minisign signature file's text
};

// Reads latest.json. Fails when it is not strict JSON, lacks a version or an entry for this
// platform, or its date is not an RFC 3339 date.
[[nodiscard]] Result<Release> parse_feed(std::string_view json_text);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b` ("1.2.0", "v1.2.0-beta.1"). Fails
// for a text that is not a semantic version.
[[nodiscard]] Result<int> compare_versions(std::string_view a, std::string_view b);

// "2025-03-01T09:05:00Z" as "2025-03-01 9:05:00.0 +00:00:00": the date, the hour without a
// leading zero, the fraction of the second (trailing zeros removed, at least one digit) and
// the UTC offset with seconds, all as the feed gives them.
[[nodiscard]] Result<std::string> format_release_date(std::string_view rfc3339);

// Whether updates may come from `url`: https, or plain http to a loopback address literal
// (127.0.0.0/8 or [::1]) for a feed of one's own on this machine.
[[nodiscard]] Status<> check_update_url(std::string_view url);

}  // namespace qv::update
