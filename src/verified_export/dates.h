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

// "{first} - {last}" as UTC dates when both are given ("?" for a date outside the range), else
// "n/a".
std::string fmt_range(std::optional<std::int64_t> first_ms, std::optional<std::int64_t> last_ms);

}  // namespace qv::verified_export
