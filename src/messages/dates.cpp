// Date rule, with the arithmetic checked: a hostile database may hold any 64-bit value.
#include "messages/dates.h"

#include "backup/reader.h"

namespace qv::messages {

bool dates_in_seconds(const backup::OpenBackup& backup) {
  auto major = backup.ios_major_version();
  return major && *major < 11;
}

std::optional<std::int64_t> apple_date_to_ms(std::int64_t raw, bool in_seconds) {
  if (raw == 0) return std::nullopt;
  std::int64_t since_2001 = 0;
  if (in_seconds) {
    if (__builtin_mul_overflow(raw, std::int64_t{1000}, &since_2001)) return std::nullopt;
  } else {
    since_2001 = raw / 1'000'000;
  }
  std::int64_t unix_ms = 0;
  if (__builtin_add_overflow(since_2001, kAppleEpochMs, &unix_ms)) return std::nullopt;
  return unix_ms;
}

}  // namespace qv::messages
