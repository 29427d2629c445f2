/*
 * Tests when and how long to wait before a retry, with a manual clock and a given random unit so
 * that the waits are exact. The wait comes from the server's headers if they can be used, and
 * otherwise from a doubling backoff shortened by jitter. Below that lie parse_seconds and
 * Duration, whose rounding and overflow rules are checked separately. The remaining tests cover
 * validation and the choice of which failures are retried.
 */
#include "orwick/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

#include "orwick/transport.h"
#include "platform/clock.h"
#include "platform/http_date.h"

namespace {

namespace retry = orwick::retry;
namespace err = orwick::error;
using orwick::duration::Duration;
using HeaderMap = platform::http::HeaderMap;
using namespace std::chrono_literals;

Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

// Appends instead of inserting, so a table row can give the same header twice.
HeaderMap headers_of(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  HeaderMap map;
  for (const auto& [name, value] : pairs) map.append(name, std::string(value));
  return map;
}

err::Error api_error(std::uint16_t status) { return err::ApiError("POST http://h/v1/kelthorne", status, {}, {}); }

// The arguments of delay_with are the attempt counted from 0, the response headers or null, the
// random unit and the clock.
TEST(RetryPolicy, ComputedWaitsDoubleUpToTheMaximumAndJitterShortensThem) {
  const retry::RetryPolicy policy;
  const platform::clock::ManualClock clock;
  // The base of 500 ms doubles with each attempt until it meets the maximum of 5 s: attempt 4
  // would give 8000 ms and is held at 5000.
  const Duration expected[] = {ms(500), ms(1000), ms(2000), ms(4000), ms(5000), ms(5000)};
  for (std::uint32_t attempt = 0; attempt < 6; ++attempt) {
    EXPECT_EQ(policy.delay_with(attempt, nullptr, 0.0, clock), expected[attempt]) << attempt;
  }
  // A high attempt must land on the maximum as well, without overflowing on the way.
  EXPECT_EQ(policy.delay_with(40, nullptr, 0.0, clock), ms(5000));
  // Jitter only shortens. With the default share of 0.25 and a unit of 0.5 the factor is 1 - 0.125
  // = 0.875, which makes 437.5 ms of 500 and 1750 ms of 2000.
  EXPECT_EQ(policy.delay_with(0, nullptr, 0.5, clock), Duration(0, 437'500'000));
  EXPECT_EQ(policy.delay_with(2, nullptr, 0.5, clock), ms(1750));
  EXPECT_EQ(policy.delay_with(0, nullptr, 7.0, clock), ms(375));  // the unit is clamped to 1

  retry::RetryPolicy huge;
  // Doubling the longest duration can't be represented; the result is the maximum wait, not an
  // error or a wrapped value.
  huge.backoff_base = Duration::max();
  EXPECT_EQ(huge.delay_with(1, nullptr, 0.0, clock), ms(5000));

  retry::RetryPolicy wild;  // never validated
  wild.backoff_jitter = 1.5;
  // 1 - 1.5 × 1 = -0.5 can't scale a wait, so the wait stays at its full 500 ms. With a unit of
  // 0.5 the factor is 0.25, giving 125 ms.
  EXPECT_EQ(wild.delay_with(0, nullptr, 1.0, clock), ms(500));  // the factor turned negative
  EXPECT_EQ(wild.delay_with(0, nullptr, 0.5, clock), ms(125));

  // Here the policy draws the unit itself. The lower bound is strict because the unit stays below
  // 1, so the full quarter is never taken off.
  for (int i = 0; i < 1000; ++i) {
    const Duration d = policy.delay(0, nullptr, clock);
    ASSERT_GT(d, ms(375));
    ASSERT_LE(d, ms(500));
  }
}

TEST(RetryPolicy, ServerRequestedWaits) {
  const platform::clock::ManualClock clock;
  const retry::RetryPolicy policy;
  // An HTTP date holds whole seconds, so the clock's time is rounded down before the ten seconds
  // are added.
  const auto in_ten_seconds =
      platform::http_date::format(std::chrono::floor<std::chrono::seconds>(clock.wall()) + std::chrono::seconds(10));
  const auto an_hour_ago =
      platform::http_date::format(std::chrono::floor<std::chrono::seconds>(clock.wall()) - std::chrono::hours(1));
  struct Case {
    HeaderMap headers;
    Duration wait;  // with unit 0 after attempt 0, whose computed wait is 0.5 s
  };
  // The millisecond header goes first, and if it can't be read the plain one is used. A wait of 60
  // s is obeyed, but 61 s is too long and the computed 500 ms is used instead, as for negative,
  // infinite or unreadable values. An empty value and a date in the past mean no wait at all. Of
  // two values the first counts, and a date has to end in GMT, so the one with UTC is ignored.
  const Case cases[] = {
      {headers_of({{"retry-after-ms", "250"}, {"retry-after", "30"}}), ms(250)},
      {headers_of({{"retry-after-ms", "soon"}, {"retry-after", "3"}}), ms(3000)},
      {headers_of({{"retry-after", "60"}}), ms(60000)},
      {headers_of({{"retry-after", "61"}}), ms(500)},
      {headers_of({{"retry-after", "1.5"}}), ms(1500)},
      {headers_of({{"retry-after", "1e1"}}), ms(10000)},
      {headers_of({{"retry-after", " 2 "}}), ms(2000)},
      {headers_of({{"retry-after", "-5"}}), ms(500)},
      {headers_of({{"retry-after", "inf"}}), ms(500)},
      {headers_of({{"retry-after", "tomorrow"}}), ms(500)},
      {headers_of({{"retry-after", ""}}), Duration()},
      {headers_of({{"retry-after", "   "}}), Duration()},
      {headers_of({{"retry-after", in_ten_seconds}}), ms(10000)},
      {headers_of({{"retry-after", an_hour_ago}}), Duration()},
      {headers_of({{"retry-after", "Sun, 06 Nov 1994 08:49:37 UTC"}}), ms(500)},
      {headers_of({{"retry-after", "2"}, {"retry-after", "9"}}), ms(2000)},
      {headers_of({{"retry-after", "caf\xC3\xA9"}}), ms(500)},
      {headers_of({}), ms(500)},
  };
  for (const auto& c : cases) {
    // Prints the headers through redact, so a failed case can be recognised by its input.
    EXPECT_EQ(policy.delay_with(0, &c.headers, 0.0, clock), c.wait) << orwick::transport::redact(c.headers);
  }

  const HeaderMap asks_two = headers_of({{"retry-after", "2"}});
  retry::RetryPolicy deaf;
  // With this switch off the header is ignored even though it is valid, and the computed wait
  // applies.
  deaf.honor_retry_after = false;
  EXPECT_EQ(deaf.delay_with(0, &asks_two, 0.0, clock), ms(500));
  EXPECT_EQ(policy.delay_with(0, nullptr, 0.0, clock), ms(500));
}

// The number is multiplied by the scale to get seconds, so 0.001 reads the text as milliseconds:
// 1E3 becomes one second.
TEST(RetryPolicy, SecondsAreDecimalFloats) {
  struct Case {
    std::string_view text;
    double scale;
    std::optional<Duration> wait;
  };
  // Outer spaces, a plus sign and a missing digit on one side of the point are fine; hexadecimal,
  // a comma or a lone point are not. Too small a number becomes zero, too large a one gives
  // nullopt. The last row shows the precision of a double: just below 2^64 neighbouring values are
  // 2048 apart, so the text is rounded to 18446744073709549568.
  const Case cases[] = {
      {" 2.5 ", 1, ms(2500)},
      {".5", 1, ms(500)},
      {"5.", 1, ms(5000)},
      {"+1", 1, ms(1000)},
      {"-0", 1, Duration()},
      {"", 1, Duration()},
      {"1E3", 0.001, ms(1000)},
      {"1e-400", 1, Duration()},
      {"1e400", 1, std::nullopt},
      {"nan", 1, std::nullopt},
      {"INF", 1, std::nullopt},
      {"-Infinity", 1, std::nullopt},
      {"-1", 1, std::nullopt},
      {"1,5", 1, std::nullopt},
      {"0x10", 1, std::nullopt},
      {"1 2", 1, std::nullopt},
      {".", 1, std::nullopt},
      {"1e", 1, std::nullopt},
      {"18446744073709551616", 1, std::nullopt},
      {"18446744073709550000", 1, Duration(18446744073709549568ULL, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(retry::parse_seconds(c.text, c.scale), c.wait) << c.text;
}

TEST(Duration, FloatSecondsRoundToTheNearestNanosecondTiesToEven) {
  EXPECT_EQ(Duration::from_secs_f64(1.0 / 1024), Duration(0, 976'562));    // 976562.5 ns
  EXPECT_EQ(Duration::from_secs_f64(3.0 / 1024), Duration(0, 2'929'688));  // 2929687.5 ns
  EXPECT_EQ(Duration::from_secs_f64(0.4375), Duration(0, 437'500'000));
  EXPECT_EQ(Duration::from_secs_f64(-0.0), Duration());
  // Refused for its sign although it would round to zero; negative zero is accepted.
  EXPECT_EQ(Duration::from_secs_f64(-1e-300), std::nullopt);
  // 2^64 seconds is the first value that doesn't fit the 64-bit count.
  EXPECT_EQ(Duration::from_secs_f64(18446744073709551616.0), std::nullopt);
  // Surplus nanoseconds carry over into seconds: 5 s and 2.5 billion ns make 7.5 s.
  EXPECT_EQ(Duration(5, 2'500'000'000), Duration(7, 500'000'000));
  // The saturating operations stop at the ends of the range, while checked_mul reports overflow as
  // nullopt. Negative chrono values become zero, and a duration too long for chrono becomes its
  // largest one.
  EXPECT_EQ(Duration::max().saturating_add(ms(1)), Duration::max());
  EXPECT_EQ(ms(1).saturating_sub(ms(2)), Duration());
  EXPECT_EQ(Duration::max().checked_mul(2), std::nullopt);
  EXPECT_EQ(Duration(std::chrono::milliseconds(-5)), Duration());
  EXPECT_EQ(Duration(1500ms).as_millis(), 1500u);
  EXPECT_EQ(Duration::max().to_chrono(), std::chrono::nanoseconds::max());
}

TEST(RetryPolicy, ValidationNamesTheBrokenRule) {
  // Takes the policy by value, so each check runs on a copy of its current state.
  const auto message = [](retry::RetryPolicy policy) {
    auto r = policy.validate();
    return r ? std::string("ok") : r.error().message();
  };
  // The same policy is changed step by step. Each broken field has to be mended before the next
  // rule is tried, or its error would be reported instead.
  retry::RetryPolicy p;
  EXPECT_EQ(message(p), "ok");
  p.backoff_jitter = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(message(p), "`retry.backoff_jitter` must be between 0 and 1, got NaN");
  p.backoff_jitter = 1.5;
  EXPECT_EQ(message(p), "`retry.backoff_jitter` must be between 0 and 1, got 1.5");
  p.backoff_jitter = -0.1;
  EXPECT_EQ(message(p), "`retry.backoff_jitter` must be between 0 and 1, got -0.1");
  p.backoff_jitter = 2;
  EXPECT_EQ(message(p), "`retry.backoff_jitter` must be between 0 and 1, got 2");
  p.backoff_jitter = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(message(p), "`retry.backoff_jitter` must be between 0 and 1, got -inf");
  // Both ends of the range are allowed: 0 means no jitter, and 1 lets the wait shrink towards
  // zero.
  p.backoff_jitter = 0;
  EXPECT_EQ(message(p), "ok");
  p.backoff_jitter = 1;
  EXPECT_EQ(message(p), "ok");
  p.http_statuses = {99};
  EXPECT_EQ(message(p), "`retry.http_statuses` must hold HTTP status codes, got 99");
  // The message names the offending entry and not the first one in the list.
  p.http_statuses = {500, 1000};
  EXPECT_EQ(message(p), "`retry.http_statuses` must hold HTTP status codes, got 1000");
  p.http_statuses = {};
  EXPECT_EQ(message(p), "ok");
  // A zero budget is refused, while a single nanosecond is enough to pass.
  p.budget = Duration();
  EXPECT_EQ(message(p), "`retry.budget` must be a positive duration");
  p.budget = Duration(0, 1);
  EXPECT_EQ(message(p), "ok");
  // The count matches the 100 codes from 500 to 599 together with 408 and 429.
  EXPECT_EQ(retry::RetryPolicy().http_statuses.size(), 102u);
}

TEST(RetryPolicy, WhichFailuresAreRetried) {
  const retry::RetryPolicy policy;
  struct Case {
    err::Error error;
    bool retried;
  };
  // Status errors depend on the code, and lost connections and timeouts are retried by default. A
  // missing answer or an invalid request isn't retried.
  const Case cases[] = {
      {api_error(408), true},
      {api_error(429), true},
      {api_error(500), true},
      {api_error(599), true},
      {api_error(400), false},
      {api_error(404), false},
      {api_error(600), false},
      {err::Error::Connection{"down", std::nullopt}, true},
      {err::Error::Timeout{ms(10)}, true},
      {err::Error::MissingAnswer{"x"}, false},
      {err::Error::invalid("no"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.retries_error(c.error), c.retried) << c.error.message();

  // Connection failures and timeouts each have a switch of their own, apart from the list of
  // statuses.
  retry::RetryPolicy strict = policy;
  strict.retry_connect = false;
  strict.retry_timeouts = false;
  EXPECT_FALSE(strict.retries_error(err::Error::Connection{"down", std::nullopt}));
  EXPECT_FALSE(strict.retries_error(err::Error::Timeout{ms(10)}));

  retry::RetryPolicy eager = strict;
  // The predicate can allow a retry that the other settings rule out: it is set on the strict
  // policy, and yet every case is retried, including a 400.
  eager.retry_if = std::make_shared<const retry::RetryPolicy::Predicate>([](const err::Error&) { return true; });
  for (const auto& c : cases) EXPECT_TRUE(eager.retries_error(c.error)) << c.error.message();
}

}  // namespace
