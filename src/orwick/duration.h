#pragma once
// The client's durations: whole seconds (unsigned 64-bit) and nanoseconds below one
// second, as time-outs, waits and budgets are given and shown. Arithmetic that could
// overflow is checked or saturates at `Duration::max()`; conversion to the clock's
// std::chrono nanoseconds saturates at what they can hold (about 292 years).
// A plain value; any thread may use it.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

namespace orwick::duration {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 to 999,999,999

  constexpr Duration() = default;
  // `nanos` beyond a second carry into the seconds (saturating).
  Duration(std::uint64_t seconds, std::uint64_t nanoseconds);
  // From a std::chrono duration; negative durations read as zero.
  template <class Rep, class Period>
    requires std::is_integral_v<Rep>
  Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : Duration(from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}

  static Duration max();
  static Duration from_secs(std::uint64_t seconds) { return Duration(seconds, 0); }
  static Duration from_millis(std::uint64_t millis);
  static Duration from_nanos(std::uint64_t nanos);
  // Seconds as a float, rounded to the nearest nanosecond (ties to even); none
  // when negative, not a number, or 2^64 seconds or more.
  static std::optional<Duration> from_secs_f64(double seconds);

  bool is_zero() const { return secs == 0 && nanos == 0; }
  double as_secs_f64() const;
  // Whole milliseconds, rounded down, saturating at 2^64 - 1.
  std::uint64_t as_millis() const;
  // Whole milliseconds in decimal, exact for every duration.
  std::string millis_text() const;
  // Saturating at the largest std::chrono::nanoseconds.
  std::chrono::nanoseconds to_chrono() const;
  // As an HTTP request's total time-out: whole milliseconds rounded up, at least 1,
  // since libcurl reads 0 as no time-out at all.
  std::chrono::milliseconds http_limit() const;

  std::optional<Duration> checked_add(Duration other) const;
  Duration saturating_add(Duration other) const;
  // Zero when `other` is larger.
  Duration saturating_sub(Duration other) const;
  std::optional<Duration> checked_mul(std::uint64_t factor) const;

  auto operator<=>(const Duration&) const = default;
  bool operator==(const Duration&) const = default;

 private:
  static Duration from_chrono(std::chrono::nanoseconds d);
};

}  // namespace orwick::duration
