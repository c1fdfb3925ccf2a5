// Civil dates from day counts (the days-from-civil inverse of Howard Hinnant's algorithms).
#include "verified_export/dates.h"

#include <fmt/format.h>

namespace qv::verified_export {
namespace {

constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::optional<std::string> utc_text(std::int64_t unix_ms, UtcForm form) {
  std::int64_t seconds = floor_div(unix_ms, 1000);
  std::int64_t days = floor_div(seconds, 86400);
  std::int64_t in_day = seconds - days * 86400;
  Civil c = civil_from_days(days);
  if (c.year < kMinYear || c.year > kMaxYear) return std::nullopt;
  std::string year = c.year < 0 ? fmt::format("-{:04}", -c.year) : fmt::format("{:04}", c.year);
  auto h = in_day / 3600, m = in_day / 60 % 60, s = in_day % 60;
  switch (form) {
    case UtcForm::Iso:
      return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, c.month, c.day, h, m, s);
    case UtcForm::Minutes:
      return fmt::format("{}-{:02}-{:02} {:02}:{:02}", year, c.month, c.day, h, m);
    case UtcForm::Date:
      return fmt::format("{}-{:02}-{:02}", year, c.month, c.day);
  }
  return std::nullopt;
}

std::string fmt_range(std::optional<std::int64_t> first_ms, std::optional<std::int64_t> last_ms) {
  if (!first_ms || !last_ms) return "n/a";
  return utc_text(*first_ms, UtcForm::Date).value_or("?") + " - " +
         utc_text(*last_ms, UtcForm::Date).value_or("?");
}

}  // namespace qv::verified_export
