// The date rule of the Messages database: stored dates count from 2001-01-01 00:00:00 UTC in
// whole seconds (iOS 10 and earlier) or nanoseconds (iOS 11 on); 0 means no date.
#pragma once

#include <cstdint>
#include <optional>

namespace qv::backup {
class OpenBackup;
}

namespace qv::messages {

// Milliseconds from 1970-01-01 to 2001-01-01, both UTC.
inline constexpr std::int64_t kAppleEpochMs = 978307200000;

// True exactly when the backup reports an iOS major version below 11. The unit never depends on
// the size of a stored value.
bool dates_in_seconds(const backup::OpenBackup& backup);

// A stored date as Unix milliseconds: none for 0; seconds × 1000 or nanoseconds ÷ 1,000,000
// (truncating toward zero), plus the epoch offset. A value whose milliseconds would leave the
// 64-bit range also gives none.
std::optional<std::int64_t> apple_date_to_ms(std::int64_t raw, bool in_seconds);

}  // namespace qv::messages
