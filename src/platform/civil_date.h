#pragma once
// Dates of the proleptic Gregorian calendar as days counted from 1970-01-01: the
// one conversion that every date reader of the program builds on, each with its
// own rules for what a text may say.
//
// Pure; any thread may call these.
#include <cstdint>
#include <optional>
#include <string>

namespace platform::civil_date {

bool is_leap_year(std::int64_t year);

// 28 to 31; 0 for a month outside 1..12.
unsigned days_in_month(std::int64_t year, unsigned month);

// Days from 1970-01-01 (negative before it) to day `day` of `month` (1..12) of
// `year`. A day past the month's end counts on into the next month (31 February
// is 3 March, or 2 March in a leap year). None for a month outside 1..12, a day
// outside 1..31, or a count that does not fit in 64 bits.
std::optional<std::int64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day);
// The same count with no check of the month and day: readers whose format takes
// the fields as they stand (a month 13 counts on as the arithmetic gives). None
// only when the count does not fit in 64 bits.
std::optional<std::int64_t> days_from_civil_unchecked(std::int64_t year, std::int64_t month, std::int64_t day);

// The weekday of the day `days` after 1970-01-01: 0 for Sunday to 6 for Saturday.
unsigned weekday(std::int64_t days);

// The UTC date of a Unix time as "YYYY-MM-DD": the year zero-padded to at least
// four digits (a year of five or more digits is written in full), the month and
// day to two. Integer arithmetic alone, no time-zone data; it cannot fail.
std::string utc_date(std::uint64_t unix_seconds);

}  // namespace platform::civil_date
