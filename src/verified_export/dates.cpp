// Civil dates from day counts (the days-from-civil inverse of Howard Hinnant's algorithms).
#include "verified_export/dates.h"

namespace qv::verified_export {
namespace {

// Turns Unix milliseconds into UTC text with integer arithmetic alone. Both formatters first split
// the moment into a calendar date and the seconds within that day, a step that also rejects years
// outside these limits, and then append the requested form digit by digit. The range helper builds
// on the single-form formatter.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Years are counted from 1 March, so the leap day comes last. Day 0 shifts to 719468, giving era
// 4, day 135080 of that era, year 369 and day 306 of that year, which comes out as 1 January 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // Division truncates toward zero, so a negative count is lowered first; -1 then lands in era -1
  // as its last day, 146096.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return {y + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

namespace {

// The width is a minimum: 7 becomes 07, while a six-digit year keeps all its digits.
void append_padded(std::string& out, std::uint64_t value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

// The moment split into its calendar date and time of day; false outside the range.
bool split_utc(std::int64_t unix_ms, Civil& date, std::int64_t& in_day) {
  // Rounding down keeps moments before 1970 on the right day: -1 ms becomes second -1, then day -1
  // with 86399 seconds elapsed, so 1969-12-31 23:59:59.
  std::int64_t seconds = floor_div(unix_ms, 1000);
  std::int64_t days = floor_div(seconds, 86400);
  in_day = seconds - days * 86400;
  date = civil_from_days(days);
  return date.year >= kMinYear && date.year <= kMaxYear;
}

// Written digit by digit: an export formats two of these for every message.
void append_utc(std::string& out, const Civil& c, std::int64_t in_day, UtcForm form) {
  if (c.year < 0) out += '-';
  append_padded(out, static_cast<std::uint64_t>(c.year < 0 ? -c.year : c.year), 4);
  out += '-';
  append_padded(out, c.month, 2);
  out += '-';
  append_padded(out, c.day, 2);
  if (form == UtcForm::Date) return;
  out += form == UtcForm::Iso ? 'T' : ' ';
  append_padded(out, static_cast<std::uint64_t>(in_day / 3600), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(in_day / 60 % 60), 2);
  if (form == UtcForm::Minutes) return;
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(in_day % 60), 2);
  out += 'Z';
}

}  // namespace

std::optional<std::string> utc_text(std::int64_t unix_ms, UtcForm form) {
  Civil c{};
  std::int64_t in_day = 0;
  if (!split_utc(unix_ms, c, in_day)) return std::nullopt;
  std::string out;
  out.reserve(24);
  append_utc(out, c, in_day, form);
  return out;
}

bool utc_iso_and_minutes(std::int64_t unix_ms, std::string& iso, std::string& minutes) {
  iso.clear();
  minutes.clear();
  Civil c{};
  std::int64_t in_day = 0;
  if (!split_utc(unix_ms, c, in_day)) return false;
  append_utc(iso, c, in_day, UtcForm::Iso);
  append_utc(minutes, c, in_day, UtcForm::Minutes);
  return true;
}

std::string fmt_range(std::optional<std::int64_t> first_ms, std::optional<std::int64_t> last_ms) {
  if (!first_ms || !last_ms) return "n/a";
  return utc_text(*first_ms, UtcForm::Date).value_or("?") + " - " +
         utc_text(*last_ms, UtcForm::Date).value_or("?");
}

}  // namespace qv::verified_export
