#pragma once
// Reading the free-text limit messages of outside agents and model providers: does
// a text say that a usage or rate limit was hit, and when does that limit reset.
//
// Times are unsigned counts of seconds since the Unix epoch, in UTC. A clock time
// in a message is read as UTC; a message that names another zone gives no answer.
// The functions keep no state and read no clock: the caller passes the current
// time. Text that cannot be read, and dates or times too large to count in 64
// bits, give no answer rather than a wrong one. Any thread may call them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorb_engine_status::limit {

// True when the text, lower-cased, holds one of the known limit phrases
// ("hit your usage limit", "rate_limit_error", "429 too many requests", ...).
bool says_limited(std::string_view text);

// The time at which the limit that `text` reports resets: an epoch after
// "limit reached|", or a clock time (with an optional date) after "resets at ",
// "resets " or "try again at ". A clock time without a date is the next such time
// after `now`; a date without a year is taken in the current year, or in the next
// one when it lies more than a day in the past.
std::optional<std::uint64_t> reset_from_message(std::string_view text, std::uint64_t now);

// The time of an ISO 8601 date and time such as "2026-01-05T15:45:00.000Z". Only
// the first eight characters after the "T" are read; a fraction or an offset after
// them is ignored, so the time is read as UTC.
std::optional<std::uint64_t> parse_iso(std::string_view text);

// Days from 1970-01-01 to the given proleptic Gregorian date. A month outside 1..12
// or a day outside 1..31 gives none, and so does a date before 1970 or one whose
// count does not fit in 63 bits (platform::civil_date). The day is not checked against the month's length:
// 31 February counts forward into March.
std::optional<std::uint64_t> days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);

// The calendar year of the day `days` after 1970-01-01.
std::int64_t year_of(std::uint64_t days);

}  // namespace quorb_engine_status::limit
