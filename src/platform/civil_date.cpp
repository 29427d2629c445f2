#include "platform/civil_date.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <limits>

namespace platform::civil_date {

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// On years that begin in March and eras of 400 years (H. Hinnant's method), in
// 128-bit arithmetic so that every 64-bit year is counted exactly and what does not
// fit the answer is refused.
std::optional<std::int64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return days_from_civil_unchecked(year, month, day);
}

std::optional<std::int64_t> days_from_civil_unchecked(std::int64_t year, std::int64_t month, std::int64_t day) {
  const __int128 y = static_cast<__int128>(year) - (month <= 2 ? 1 : 0);
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 year_of_era = y - era * 400;
  const __int128 shifted_month = month > 2 ? static_cast<__int128>(month) - 3 : static_cast<__int128>(month) + 9;
  const __int128 day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const __int128 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const __int128 days = era * 146'097 + day_of_era - 719'468;
  if (days < std::numeric_limits<std::int64_t>::min() || days > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(days);
}

unsigned weekday(std::int64_t days) {
  // 1970-01-01 was a Thursday.
  return static_cast<unsigned>(((days % 7) + 7 + 4) % 7);
}

std::string utc_date(std::uint64_t unix_seconds) {
  // Days counted from 0000-03-01, so that the leap day ends each year.
  const std::uint64_t z = unix_seconds / 86'400 + 719'468;
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z - era * 146'097;
  const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace platform::civil_date
