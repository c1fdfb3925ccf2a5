// UTC date texts of verified exports, computed with the proleptic Gregorian calendar of our own
// (never strftime, whose output follows the process locale once the shell has set it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::verified_export {

enum class UtcForm {
  Iso,      // "%Y-%m-%dT%H:%M:%SZ"
  Minutes,  // "%Y-%m-%d %H:%M"
  Date,     // "%Y-%m-%d"
};

// Unix milliseconds as UTC text, or none when the year falls outside -262143..262142 (the
// representable calendar range). Years below 1000 are written with four digits, negative ones
// with a minus sign.
std::optional<std::string> utc_text(std::int64_t unix_ms, UtcForm form);

// The Iso and Minutes forms of one moment into `iso` and `minutes` (their old text replaced),
// with no allocation once they have room: an export writes both for every message. False, both
// left empty, outside the range.
bool utc_iso_and_minutes(std::int64_t unix_ms, std::string& iso, std::string& minutes);

// "{first} - {last}" as UTC dates when both are given ("?" for a date outside the range), else
// "n/a".
std::string fmt_range(std::optional<std::int64_t> first_ms, std::optional<std::int64_t> last_ms);

}  // namespace qv::verified_export
