/*
 * Answers two questions about a failed attempt: whether to try again and how long to wait first.
 * `retries_error` settles the first from the error's kind, the status set and the caller's
 * predicate. `delay` draws a random number for `delay_with`, which takes the server's wait from
 * `parse_retry_after_at` or else shortens the back-off from `computed_wait`. Header numbers pass
 * through `float_literal`, which checks the whole text, before `float_value` converts them.
 * Nothing is remembered between calls, so the caller supplies the attempt number.
 */
#include "orwick/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "orwick/transport.h"
#include "platform/http_date.h"
#include "platform/random.h"
#include "platform/text.h"

namespace orwick::retry {
namespace {

bool is_digit_char(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != word[i]) return false;
  }
  return true;
}

// The shape of a decimal float literal, as the standard float readers accept it:
// sign, digits with an optional point (not both sides empty), optional exponent; or
// inf, infinity, nan in any case. Gives the literal without a leading "+", and the
// decimal exponent of its leading digit (for telling overflow from underflow).
struct FloatLiteral {
  std::string_view unsigned_text;
  bool negative = false;
  bool word = false;  // inf, infinity or nan
  long magnitude = 0;
};

// Checks the text to its end before conversion, because `std::from_chars` would stop quietly at
// the first character it can't use and read "12abc" as 12.
std::optional<FloatLiteral> float_literal(std::string_view text) {
  FloatLiteral literal;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    literal.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  literal.unsigned_text = text;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity") ||
      equals_ignoring_case(text, "nan")) {
    literal.word = true;
    return literal;
  }
  std::size_t i = 0;
  std::size_t integer_digits = 0, fraction_digits = 0;
  long first_significant = -1;  // position of the first non-zero digit among all digits
  long position = 0;
  while (i < text.size() && is_digit_char(text[i])) {
    if (first_significant < 0 && text[i] != '0') first_significant = position;
    ++i, ++integer_digits, ++position;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit_char(text[i])) {
      if (first_significant < 0 && text[i] != '0') first_significant = position;
      ++i, ++fraction_digits, ++position;
    }
  }
  if (integer_digits + fraction_digits == 0) return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    const std::size_t start = i;
    while (i < text.size() && is_digit_char(text[i])) {
      // The cap at each step keeps a long run of exponent digits from overflowing `long`.
      exponent = std::min<long>(exponent * 10 + (text[i] - '0'), 1'000'000);
      ++i;
    }
    if (i == start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  // Leading zeros count as positions: "0.001" has one integer digit and its 1 at position 3, so 1
  // - 1 - 3 = -3, while "123e5" gives 3 - 1 - 0 + 5 = 7. A literal of zeros alone ranks as tiny.
  literal.magnitude = first_significant < 0 ? -1'000'000
                                            : static_cast<long>(integer_digits) - 1 - first_significant + exponent;
  return literal;
}

// The literal's value; beyond a double's range it is an infinity or zero.
double float_value(const FloatLiteral& literal) {
  double value = 0;
  const auto* first = literal.unsigned_text.data();
  const auto* last = first + literal.unsigned_text.size();
  const auto r = std::from_chars(first, last, value, std::chars_format::general);
  // `from_chars` reports one error for too large and too small and leaves `value` alone, so the
  // magnitude decides: "1e400" becomes infinity, "1e-400" becomes 0.
  if (r.ec == std::errc::result_out_of_range) value = literal.magnitude > 0 ? HUGE_VAL : 0.0;
  return literal.negative ? -value : value;
}

// With a base of 500 ms and a limit of 5 s, attempts 0 to 4 give 500 ms, 1 s, 2 s, 4 s and 5 s (8
// s cut to the limit). The early return keeps the shift within 64 bits; a product that overflows
// becomes the largest duration and is cut as well.
Duration computed_wait(const RetryPolicy& policy, std::uint32_t attempt) {
  if (attempt >= 32) return policy.backoff_max;
  const Duration wait = policy.backoff_base.checked_mul(std::uint64_t{1} << attempt).value_or(Duration::max());
  return std::min(wait, policy.backoff_max);
}

}  // namespace

std::set<std::uint16_t> RetryPolicy::default_statuses() {
  std::set<std::uint16_t> statuses = {408, 429};
  for (std::uint16_t s = 500; s <= 599; ++s) statuses.insert(s);
  return statuses;
}

std::expected<void, error::Error> RetryPolicy::validate() const {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(backoff_jitter >= 0.0 && backoff_jitter <= 1.0)) {
    return std::unexpected(error::Error::invalid(fmt::format("`retry.backoff_jitter` must be between 0 and 1, got {}",
                                                             platform::text::positional_float(backoff_jitter))));
  }
  for (std::uint16_t status : http_statuses) {
    if (status < 100 || status > 999) {
      return std::unexpected(
          error::Error::invalid(fmt::format("`retry.http_statuses` must hold HTTP status codes, got {}", status)));
    }
  }
  if (budget && budget->is_zero()) {
    return std::unexpected(error::Error::invalid("`retry.budget` must be a positive duration"));
  }
  return {};
}

bool RetryPolicy::retries_error(const error::Error& error) const {
  bool yes = false;
  switch (error.kind()) {
    case error::Error::Kind::Timeout: yes = retry_timeouts; break;
    case error::Error::Kind::Connection: yes = retry_connect; break;
    case error::Error::Kind::Api: yes = http_statuses.contains(error.get_if<error::Error::Api>()->error.status); break;
    default: break;
  }
  if (yes) return true;
  // The predicate is asked when the fields above said no, so it can add retries but not veto one.
  // A null pointer and an empty function both count as no predicate.
  return retry_if && *retry_if && (*retry_if)(error);
}

Duration RetryPolicy::delay(std::uint32_t attempt, const HeaderMap* headers,
                            const platform::clock::Clock& clock) const {
  return delay_with(attempt, headers, platform::random::unit(), clock);
}

Duration RetryPolicy::delay_with(std::uint32_t attempt, const HeaderMap* headers, double unit,
                                 const platform::clock::Clock& clock) const {
  if (headers != nullptr && honor_retry_after) {
    // A server wait is returned as asked, without jitter. One above `retry_after_max` is ignored,
    // not cut down to it, and the back-off below applies.
    if (auto asked = parse_retry_after_at(*headers, clock.wall()); asked && *asked <= retry_after_max) return *asked;
  }
  const Duration wait = computed_wait(*this, attempt);
  // `std::clamp` would let NaN through, so NaN becomes 0, which means the full wait.
  const double clamped = std::isnan(unit) ? 0.0 : std::clamp(unit, 0.0, 1.0);
  // Jitter shortens the wait: for 4 s and a jitter of 0.25, a `unit` of 0 gives 4 s, 0.5 gives 3.5
  // s and 1 gives 3 s.
  const double product = wait.as_secs_f64() * (1.0 - clamped * backoff_jitter);
  return Duration::from_secs_f64(product).value_or(wait);
}

std::optional<Duration> parse_seconds(std::string_view text, double scale) {
  text = platform::text::trim_white_space(text);
  if (text.empty()) return Duration();
  const auto literal = float_literal(text);
  if (!literal) return std::nullopt;
  const double value = float_value(*literal);
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return Duration::from_secs_f64(value * scale);
}

std::optional<Duration> parse_retry_after_at(const HeaderMap& headers, std::chrono::system_clock::time_point now) {
  if (const auto ms = transport::header_text(headers, "retry-after-ms")) {
    // An unreadable millisecond value falls through to "retry-after"; an empty one reads as zero
    // and is returned.
    if (auto wait = parse_seconds(*ms, 0.001)) return wait;
  }
  const auto value = transport::header_text(headers, "retry-after");
  if (!value) return std::nullopt;
  if (auto wait = parse_seconds(*value, 1.0)) return wait;
  const std::string_view trimmed = platform::text::trim_white_space(*value);
  // A number that `parse_seconds` refused, such as "-5" or "inf", is not offered to the date
  // parser.
  if (float_literal(trimmed)) return std::nullopt;
  const auto date = platform::http_date::parse(trimmed, now);
  if (!date) return std::nullopt;
  // In whole seconds first: a date centuries away does not fit in nanoseconds.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  // Has to come before the cast below, where a negative count would turn into a huge unsigned one.
  if (*date < now_seconds) return Duration();
  const auto whole = static_cast<std::uint64_t>((*date - now_seconds).count());
  // With now at 10:00:00.4 and a date of 10:00:10, `whole` is 10 and the 0.4 s already gone is
  // taken off, leaving 9.6 s. For a date in the current second the subtraction stops at zero.
  const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_seconds).count();
  return Duration::from_secs(whole).saturating_sub(Duration(0, static_cast<std::uint64_t>(fraction)));
}

}  // namespace orwick::retry
