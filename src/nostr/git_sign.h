#pragma once
// The calendar date of a Unix time in UTC, by integer arithmetic alone (proleptic
// Gregorian calendar, no time-zone data), under the name signing code uses; the
// date itself is platform::civil_date::utc_date. Pure; any thread may call it.
#include <cstdint>
#include <string>

namespace nostr::git_sign {

// "YYYY-MM-DD": the year zero-padded to at least four digits (a year of five or
// more digits is written in full), the month and day to two.
std::string utc_date(std::uint64_t unix_seconds);

}  // namespace nostr::git_sign
