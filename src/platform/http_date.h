#pragma once
// HTTP dates (RFC 9110 section 5.6.7), read strictly in the three forms a recipient
// must accept:
//   IMF-fixdate   "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850       "Sunday, 06-Nov-94 08:49:37 GMT"  (obsolete)
//   asctime       "Sun Nov  6 08:49:37 1994"        (obsolete)
// Exactly these shapes: names are case-sensitive, single spaces, no white space
// around the text (callers trim), two-digit day except asctime's space-padded one,
// four-digit years (two for RFC 850). The date must exist (29 February only in leap
// years), the time must be 00:00:00 to 23:59:59 or the leap second 23:59:60, which
// reads as the first second of the next day, and the weekday must be the date's.
// The two-digit year of the RFC 850 form is the latest year with those digits that
// does not put the whole date more than 50 years after `now`.
//
// Pure; any thread may call these.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http_date {

using Seconds = std::chrono::sys_seconds;

std::optional<Seconds> parse(std::string_view text, std::chrono::system_clock::time_point now);

// The IMF-fixdate form of a time (years 0 to 9999).
std::string format(Seconds time);

}  // namespace platform::http_date
