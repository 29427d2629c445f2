/*
 * Does exact arithmetic by widening seconds and nanoseconds to one 128-bit count of nanoseconds.
 * Addition, subtraction and multiplication work on such counts, and one shared step splits the
 * result back, giving none when the seconds no longer fit 64 bits. The checked operations pass
 * that none to the caller, while saturating addition turns it into the maximum.
 */
#include "orwick/duration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orwick::duration {
namespace {

constexpr std::uint64_t nanos_per_sec = 1'000'000'000;
using u128 = unsigned __int128;

std::string u128_decimal(u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// Below 2^94 while `nanos` is under one second, so adding two such counts cannot wrap 128 bits.
u128 total_nanos(const Duration& d) { return static_cast<u128>(d.secs) * nanos_per_sec + d.nanos; }

std::optional<Duration> from_total_nanos(u128 total) {
  const u128 secs = total / nanos_per_sec;
  if (secs > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  Duration d;
  d.secs = static_cast<std::uint64_t>(secs);
  d.nanos = static_cast<std::uint32_t>(total % nanos_per_sec);
  return d;
}

}  // namespace

Duration::Duration(std::uint64_t seconds, std::uint64_t nanoseconds) {
  const std::uint64_t carry = nanoseconds / nanos_per_sec;
  // Tested by subtraction because `seconds + carry` itself could wrap. With 1 s and 2'500'000'000
  // ns the carry is 2, giving 3 s and 500'000'000 ns.
  if (seconds > std::numeric_limits<std::uint64_t>::max() - carry) {
    *this = max();
    return;
  }
  secs = seconds + carry;
  nanos = static_cast<std::uint32_t>(nanoseconds % nanos_per_sec);
}

Duration Duration::max() {
  Duration d;
  d.secs = std::numeric_limits<std::uint64_t>::max();
  d.nanos = static_cast<std::uint32_t>(nanos_per_sec - 1);
  return d;
}

// Taking the remainder before multiplying keeps the product below 10^9: 1500 gives 1 s and
// 500'000'000 ns.
Duration Duration::from_millis(std::uint64_t millis) { return Duration(millis / 1000, (millis % 1000) * 1'000'000); }
Duration Duration::from_nanos(std::uint64_t n) { return Duration(n / nanos_per_sec, n % nanos_per_sec); }

Duration Duration::from_chrono(std::chrono::nanoseconds d) {
  // Caught before the cast, which would turn a negative count into a huge unsigned one.
  if (d.count() <= 0) return Duration();
  return from_nanos(static_cast<std::uint64_t>(d.count()));
}

std::optional<Duration> Duration::from_secs_f64(double seconds) {
  if (std::isnan(seconds) || seconds < 0 || seconds >= 18446744073709551616.0) return std::nullopt;
  if (seconds == 0) return Duration();
  // seconds = mantissa * 2^exponent exactly; nanoseconds = mantissa * 10^9 * 2^exponent,
  // rounded to the nearest integer with ties to even.
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);  // fraction in [0.5, 1)
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  const u128 scaled = static_cast<u128>(mantissa) * nanos_per_sec;  // below 2^83
  // Stays zero for shifts of 100 or more: the value is then under 2^-17 ns, and a shift of 128 or
  // more would be undefined.
  u128 total = 0;
  if (exponent >= 0) {
    total = scaled << exponent;  // seconds < 2^64 keeps this below 2^94
  } else if (-exponent < 100) {
    const int shift = -exponent;
    total = scaled >> shift;
    const u128 remainder = scaled & ((static_cast<u128>(1) << shift) - 1);
    const u128 half = static_cast<u128>(1) << (shift - 1);
    // 2^-10 s is 976562.5 ns, a tie that stays at the even 976562; 3 * 2^-10 s is 2929687.5 ns, a
    // tie that goes up to 2929688.
    if (remainder > half || (remainder == half && (total & 1) == 1)) ++total;
  }
  return from_total_nanos(total);
}

double Duration::as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }

std::uint64_t Duration::as_millis() const {
  const u128 millis = static_cast<u128>(secs) * 1000 + nanos / 1'000'000;
  return millis > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(millis);
}

std::string Duration::millis_text() const { return u128_decimal(static_cast<u128>(secs) * 1000 + nanos / 1'000'000); }

std::chrono::nanoseconds Duration::to_chrono() const {
  const u128 total = total_nanos(*this);
  const auto limit = static_cast<u128>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  // Clamped while still 128 bits wide, since narrowing first could yield a negative count.
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(total > limit ? limit : total));
}

std::optional<Duration> Duration::checked_add(Duration other) const {
  return from_total_nanos(total_nanos(*this) + total_nanos(other));
}

Duration Duration::saturating_add(Duration other) const { return checked_add(other).value_or(max()); }

Duration Duration::saturating_sub(Duration other) const {
  const u128 a = total_nanos(*this), b = total_nanos(other);
  // The comparison keeps the unsigned subtraction from wrapping; the difference is at most `a`, so
  // its seconds fit.
  return a <= b ? Duration() : *from_total_nanos(a - b);
}

std::optional<Duration> Duration::checked_mul(std::uint64_t factor) const {
  const u128 n = total_nanos(*this);
  // Catches a product that would wrap 128 bits, which the later check on seconds could not notice;
  // a zero factor skips the division.
  if (factor != 0 && n > (~static_cast<u128>(0)) / factor) return std::nullopt;
  return from_total_nanos(n * factor);
}

std::chrono::milliseconds Duration::http_limit() const {
  // Zero becomes 1 ms through the maximum, and 1'000'001 ns becomes 2 ms through the rounding.
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(to_chrono()), std::chrono::milliseconds(1));
}

}  // namespace orwick::duration
