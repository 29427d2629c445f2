#pragma once
// The retry policy of one decision call: which failed attempts earn another, how
// many retries a call may make, how long to wait before each (exponential back-off
// with jitter, or the wait the server asks for in "retry-after-ms" or
// "retry-after"), and how much time the whole call may take.
//
// A plain value with public fields; callers start from the default and change
// fields. Copies share the `retry_if` predicate, which must be callable from any
// thread. `delay` draws its jitter from the calling thread's own generator and reads
// the wall clock for HTTP dates; everything else depends on its arguments alone.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "orwick/duration.h"
#include "orwick/error.h"
#include "platform/clock.h"
#include "platform/http.h"

namespace orwick::retry {

using duration::Duration;
using HeaderMap = platform::http::HeaderMap;

struct RetryPolicy {
  using Predicate = std::function<bool(const error::Error&)>;

  // 408, 429 and 500 to 599.
  std::set<std::uint16_t> http_statuses = default_statuses();
  Duration backoff_base = Duration::from_millis(500);
  Duration backoff_max = Duration::from_secs(5);
  double backoff_jitter = 0.25;
  std::uint32_t max_retries = 2;
  bool honor_retry_after = true;
  Duration retry_after_max = Duration::from_secs(60);
  bool retry_connect = true;
  bool retry_timeouts = true;
  std::optional<Duration> budget;
  std::shared_ptr<const Predicate> retry_if;

  static std::set<std::uint16_t> default_statuses();

  // The first rule broken, as `Error::Invalid`: the jitter within 0 to 1, statuses
  // from 100 to 999, a budget above zero.
  std::expected<void, error::Error> validate() const;

  bool retries_error(const error::Error& error) const;

  // The wait after attempt `attempt` (0 for the first) failed; `headers` are the
  // failed reply's, when there was one. Jitter comes from the thread's generator;
  // HTTP dates are read against `clock`'s wall time.
  Duration delay(std::uint32_t attempt, const HeaderMap* headers,
                 const platform::clock::Clock& clock = platform::clock::real()) const;
  // The same with the random number given (clamped to 0..1), for reproducible waits.
  Duration delay_with(std::uint32_t attempt, const HeaderMap* headers, double unit,
                      const platform::clock::Clock& clock = platform::clock::real()) const;
};

// The server-requested wait: "retry-after-ms" in milliseconds, else "retry-after" in
// seconds or as an HTTP date (a past date gives zero). None when neither reads.
std::optional<Duration> parse_retry_after_at(const HeaderMap& headers, std::chrono::system_clock::time_point now);

// A decimal number (white space around it allowed, empty reads as 0) times `scale`,
// as a duration rounded to the nanosecond; none for anything else, negative values,
// infinities, NaN and 2^64 seconds or more.
std::optional<Duration> parse_seconds(std::string_view text, double scale);

}  // namespace orwick::retry
