#include "platform/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace {

namespace http_date = platform::http_date;
using std::chrono::system_clock;

// 2026-06-01, so that two-digit years up to 76 read as 20xx.
const system_clock::time_point reference_now = system_clock::time_point(std::chrono::seconds(1'780'272'000));

struct Case {
  std::string_view text;
  std::optional<std::int64_t> unix_seconds;
};

TEST(HttpDate, ReadsTheThreeFormsStrictly) {
  const Case cases[] = {
      // The three forms of one moment.
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sat, 29 Feb 2020 12:00:00 GMT", 1582977600},
      // The leap second reads as the first second of the next day.
      {"Wed, 31 Dec 2008 23:59:60 GMT", 1230768000},
      // RFC 850 years within 50 years of reference_now: 70 is 2070, 94 is 1994.
      {"Wednesday, 01-Jan-70 00:00:00 GMT", 3155760000},
      {"Thursday, 01-Jan-70 00:00:00 GMT", std::nullopt},
      // Refused: weekday, names, zone, spacing, widths, ranges.
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Thu, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Fri, 29 Feb 2019 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun Nov  0 08:49:37 1994", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = http_date::parse(c.text, reference_now);
    if (!c.unix_seconds) {
      EXPECT_FALSE(read.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(read->time_since_epoch().count(), *c.unix_seconds) << c.text;
  }
}

// An RFC 850 year is the latest with its two digits that does not put the whole
// date more than 50 years ahead, decided by the date, not the year number alone.
TEST(HttpDate, TwoDigitYearsAreChosenByTheWholeDate) {
  const system_clock::time_point late_2023 =
      system_clock::time_point(std::chrono::seconds(1'700'049'600));  // 2023-11-15 12:00
  const Case cases[] = {
      {"Saturday, 01-Dec-73 00:00:00 GMT", 123552000},            // 2073-12-01 is more than 50 years ahead
      {"Friday, 01-Dec-73 00:00:00 GMT", std::nullopt},           // so it is not a Friday in 2073
      {"Wednesday, 15-Nov-73 12:00:00 GMT", 3277929600 + 43200},  // exactly 50 years ahead
      {"Thursday, 15-Nov-73 12:00:01 GMT", 122169600 + 43201},    // one second more
      {"Friday, 16-Nov-73 00:00:00 GMT", 122256000},
      {"Thursday, 16-Nov-73 00:00:00 GMT", std::nullopt},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
  };
  for (const auto& c : cases) {
    const auto read = http_date::parse(c.text, late_2023);
    ASSERT_EQ(read.has_value(), c.unix_seconds.has_value()) << c.text;
    if (read) EXPECT_EQ(read->time_since_epoch().count(), *c.unix_seconds) << c.text;
  }
}

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(http_date::format(http_date::Seconds(std::chrono::seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
  const auto far = http_date::parse("Fri, 31 Dec 9999 23:59:59 GMT", reference_now);
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(http_date::format(*far), "Fri, 31 Dec 9999 23:59:59 GMT");
}

}  // namespace
