/*
 * Drives the usage-limit helpers from tables of text, a given "now" and the answer expected, so no
 * result hangs on the machine's clock. One predicate says whether a message reports a limit at
 * all, and two parsers turn message text or an ISO timestamp into seconds since the epoch. Both
 * rest on calendar arithmetic that is tested on its own, and answers are compared with the C
 * library's calendar as an independent reference. In all the parsers nullopt means that no time
 * could be worked out.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "quorb_engine_status/limit.h"

namespace {

namespace limit = quorb_engine_status::limit;
using std::nullopt;

// Seconds since the epoch of a UTC date and time, from the C library.
std::uint64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the local zone and make the expected
  // values differ between machines. The cast needs a date from 1970 on, since an earlier one would
  // wrap to a huge number.
  return static_cast<std::uint64_t>(timegm(&tm));
}

TEST(Limit, SaysLimited) {
  struct Case {
    std::string_view text;
    bool limited;
  };
  // Matching ignores case and lets a word stand between "your" and "limit". A bare 429 is not
  // enough: "status 429" is refused, while the same number after "exceeded retry limit" passes.
  const Case cases[] = {
      {"You've hit your usage limit", true},
      {"Rate limit reached for requests", true},
      {"HTTP 429 Too Many Requests", true},
      {"Claude AI usage limit reached|1767225600", true},
      {"{\"type\":\"rate_limit_error\"}", true},
      {"stream error: exceeded retry limit, last status: 429", true},
      {"YOU HIT YOUR WEEKLY LIMIT", true},
      {"hit your wee\xE2\x84\xAAly limit", true},  // KELVIN SIGN lower-cases to k
      {"rate limited", false},
      {"status 429", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(limit::says_limited(c.text), c.limited) << c.text;
}

TEST(Limit, ResetFromMessage) {
  // Stands in rows whose answer does not depend on the current time. It lies after January 2026,
  // so those rows also show that a full date or an epoch in the past is returned as it is.
  const std::uint64_t any = utc(2026, 3, 1, 12);
  const std::string epoch_text = "Claude usage limit reached|" + std::to_string(utc(2026, 1, 1));
  struct Case {
    std::string text;
    std::uint64_t now;
    std::optional<std::uint64_t> answer;
  };
  // A clock time alone means its next occurrence strictly after now: 3:45 PM asked at exactly
  // 15:45 gives the next day. A month and day without a year take the current year, and a recent
  // past is kept: Jan 5 15:00 stays when now is 5 hours later, but moves to 2027 when now is 33
  // hours later. Zones other than UTC names give no answer.
  const Case cases[] = {
      {epoch_text, any, utc(2026, 1, 1)},
      {"usage limit reached|", any, nullopt},
      {"usage limit reached|0", any, nullopt},
      {"usage limit reached|99999999999999999999", any, nullopt},  // above 64 bits
      {"usage limit reached|abc, resets at 3pm", any, nullopt},    // nothing else is read
      {"You've hit your limit, try again at 3:45 PM.", utc(2026, 1, 5, 10), utc(2026, 1, 5, 15, 45)},
      {"You've hit your limit, try again at 3:45 PM.", utc(2026, 1, 5, 16), utc(2026, 1, 6, 15, 45)},
      {"You've hit your limit, try again at 3:45 PM.", utc(2026, 1, 5, 15, 45), utc(2026, 1, 6, 15, 45)},
      {"Limit reached, resets 3pm (UTC)", utc(2026, 1, 5, 10), utc(2026, 1, 5, 15)},
      {"Limit reached, resets 3pm (Etc/GMT)", utc(2026, 1, 5, 10), utc(2026, 1, 5, 15)},
      {"Limit reached, resets 3pm (America/New_York)", any, nullopt},
      {"Limit reached, resets at Jan 5th, 2026 3:45 PM", any, utc(2026, 1, 5, 15, 45)},
      {"Limit reached, resets Jan 5 3pm", utc(2026, 1, 7), utc(2027, 1, 5, 15)},
      {"Limit reached, resets Jan 5 3pm", utc(2026, 1, 5, 20), utc(2026, 1, 5, 15)},
      {"Limit reached, resets at 15:30", utc(2026, 1, 5, 10), utc(2026, 1, 5, 15, 30)},
      {"Limit reached, resets at 12am", utc(2026, 1, 5, 10), utc(2026, 1, 6)},
      {"Limit reached, resets at 12:05 pm · upgrade for more", utc(2026, 1, 5, 10), utc(2026, 1, 5, 12, 5)},
      {"resets at 9pm\nsee https://example.invalid", utc(2026, 1, 5, 10), utc(2026, 1, 5, 21)},
      // the marker "resets at " is preferred to an earlier "resets "
      {"resets soon; resets at 4pm", utc(2026, 1, 5, 10), utc(2026, 1, 5, 16)},
      {"Limit reached, resets at 25:00", any, nullopt},
      {"Limit reached, resets at 13pm", any, nullopt},
      {"Limit reached, resets at 3:60pm", any, nullopt},
      {"Limit reached, resets at 5 jan 3pm", any, nullopt},  // a day before the month
      {"Limit reached, resets tomorrow 3pm", any, nullopt},
      {"Limit reached, resets Jan 3pm", any, nullopt},                     // a month without a day
      {"Limit reached, resets Jan 5 6 3pm", any, nullopt},                 // a second day
      {"Limit reached, resets Feb 30 2026 1am", any, utc(2026, 3, 2, 1)},  // counts forward
      {"Limit reached, resets Jan 5 2026", any, nullopt},                  // no clock time
      {"Limit reached.", any, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limit::reset_from_message(c.text, c.now), c.answer) << c.text << " at " << c.now;
  }
}

TEST(Limit, AbsurdNumbersGiveNoAnswer) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(limit::reset_from_message("resets Jan 5 9223372036854775807 3pm", 0), nullopt);
  EXPECT_EQ(limit::reset_from_message("resets Jan 5 99999999999999999999 3pm", 0), nullopt);
  EXPECT_EQ(limit::reset_from_message("resets Dec 31 3pm", max), nullopt);
  // The 64-bit range ends at 07:00:15 on its last day, so the next 11pm does not fit. The check
  // below rules out a sum that wrapped round to a small number.
  const auto late = limit::reset_from_message("resets at 11pm", max - 10);
  EXPECT_TRUE(!late || *late > max - 10);
  EXPECT_EQ(limit::parse_iso("9223372036854775807-12-31T00:00:00"), nullopt);
  // A trillion years is about 3.65e14 days, and times 86,400 that is about 3.2e19 seconds, above
  // the 64-bit limit of about 1.8e19.
  EXPECT_EQ(limit::parse_iso("1000000000000-01-01T00:00:00"), nullopt);  // days fit, seconds do not
  EXPECT_EQ(limit::days_from_civil(std::numeric_limits<std::int64_t>::max(), 12, 31), nullopt);
  EXPECT_EQ(limit::days_from_civil(std::numeric_limits<std::int64_t>::min(), 1, 1), nullopt);
  EXPECT_GT(limit::year_of(max), 50'000'000'000'000'000);
}

TEST(Limit, ParseIso) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> answer;
  };
  // The offset is ignored, so +02:00 and Z give the same instant. 99 hours simply add 356,400
  // seconds, which lands on January 9 at 03:00.
  const Case cases[] = {
      {"2026-01-05T15:45:00.000Z", utc(2026, 1, 5, 15, 45)},
      {"2026-01-05T15:45:00+02:00", utc(2026, 1, 5, 15, 45)},
      {"  2026-01-05T15:45:07Z\n", utc(2026, 1, 5, 15, 45, 7)},
      {"+2026-+1-05T15:45:00", utc(2026, 1, 5, 15, 45)},
      {"2026-01-05T99:00:00", utc(2026, 1, 5) + 99 * 3600},  // not range-checked
      {"2026-01-05 15:45:00", nullopt},
      {"2026-01-05t15:45:00", nullopt},
      {"2026-01-05T15:45", nullopt},
      {"2026-01-05T15:45:0\xC3\xA9", nullopt},  // the eighth byte cuts a character
      {"2026-01T15:45:00", nullopt},
      {"2026-13-05T15:45:00", nullopt},
      {"1969-12-31T23:59:59", nullopt},
      {"2026-01-05T15-45-00", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(limit::parse_iso(c.text), c.answer) << c.text;
}

TEST(Limit, CivilDays) {
  EXPECT_EQ(limit::days_from_civil(1970, 1, 1), 0u);
  // 30 years of 365 days plus 7 leap days make 10,957, and January and February of 2000 add 60.
  EXPECT_EQ(limit::days_from_civil(2000, 3, 1), 11'017u);
  EXPECT_EQ(limit::days_from_civil(2026, 1, 5), utc(2026, 1, 5) / 86'400);
  EXPECT_EQ(limit::days_from_civil(1969, 12, 31), nullopt);
  EXPECT_EQ(limit::days_from_civil(2026, 13, 1), nullopt);
  EXPECT_EQ(limit::days_from_civil(2026, 0, 1), nullopt);
  EXPECT_EQ(limit::days_from_civil(2026, 1, 32), nullopt);
  // Days are checked against 31 and not against the month's length, so February 31 runs three days
  // past the 28th.
  EXPECT_EQ(limit::days_from_civil(2026, 2, 31), limit::days_from_civil(2026, 3, 3));
  // year_of inverts the count around the ends of years, leap days included
  for (auto [y, m, d] : {std::tuple{1970, 1, 1},
                         {2000, 2, 29},
                         {2000, 12, 31},
                         {2024, 3, 1},
                         {2100, 1, 1},
                         {2399, 12, 31},
                         {2400, 2, 29}}) {
    // The dereference needs a count, so each date in the list must be valid and no earlier than
    // 1970.
    EXPECT_EQ(limit::year_of(*limit::days_from_civil(y, m, d)), y) << y << "-" << m << "-" << d;
  }
}

}  // namespace
