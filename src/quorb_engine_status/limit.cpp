/*
 * Recognises engine messages that report a usage limit and works out when that limit ends, as
 * seconds since the Unix epoch in UTC. The phrase check and the reset reader both work on a
 * lower-cased copy of the text. The reset reader prefers an epoch number, and otherwise splits the
 * words after a reset marker into month, day, year and clock and resolves them against the
 * caller's `now`. ISO timestamps have a parser of their own, which shares the date arithmetic with
 * the reset reader. No state is kept, and text that can't be read or a sum that would overflow
 * gives none.
 */
#include "quorb_engine_status/limit.h"

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "platform/civil_date.h"
#include "platform/text.h"

namespace quorb_engine_status::limit {
namespace {

constexpr std::uint64_t kDay = 86'400;

// Full Unicode lower-casing, as far as it can change what this module reads: every
// phrase, marker, zone, month and number it looks for is ASCII. Besides A..Z the
// only characters whose lower-case mapping yields ASCII are U+212A KELVIN SIGN (k)
// and U+0130 (i followed by U+0307); every other character cannot take part in a
// match either way, so it is copied unchanged.
std::string lower(std::string_view text) {
  std::string out;
  // Only a starting size: U+0130 grows from two bytes to three, so offsets into the result don't
  // fit the original text.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      ++i;
    } else if (text.substr(i).starts_with("\xE2\x84\xAA")) {
      out.push_back('k');
      i += 3;
    } else if (text.substr(i).starts_with("\xC4\xB0")) {
      out.append("i\xCC\x87");
      i += 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Entries must be in lower case, because they are searched for in lowered text.
constexpr std::array<std::string_view, 12> kLimitPhrases = {
    "hit your session limit",
    "hit your usage limit",
    "hit your weekly limit",
    "hit your limit",
    "usage limit",
    "rate_limit_error",
    "rate limit reached",
    "rate_limit_exceeded",
    "usage_limit_reached",
    "usage_limit_exceeded",
    "exceeded retry limit, last status: 429",
    "429 too many requests",
};

// The position gives the month number (index 0 is January), so the order matters; each entry must
// be exactly three letters to match the prefix comparison.
constexpr std::array<std::string_view, 12> kMonths = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec",
};

constexpr std::array<std::string_view, 5> kUtcZones = {"z", "utc", "gmt", "etc/utc", "etc/gmt"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using platform::text::ascii_digits;
using platform::text::unsigned_decimal;

// Rejects a value above 32 bits instead of narrowing it: 4294967297 would otherwise turn into 1.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  auto v = unsigned_decimal(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::string_view strip_full_stops(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Seconds of the day of a 12-hour time: "H" or "H:MM", hour 1..12.
std::optional<std::uint64_t> twelve_hour(std::string_view text, bool pm) {
  std::string_view hour_text = text;
  std::string_view minute_text;
  const auto colon = text.find(':');
  if (colon != std::string_view::npos) {
    hour_text = text.substr(0, colon);
    minute_text = text.substr(colon + 1);
  }
  const auto hour = unsigned_decimal(hour_text);
  if (!hour || *hour < 1 || *hour > 12) return std::nullopt;
  std::uint64_t minute = 0;
  if (colon != std::string_view::npos) {
    const auto m = unsigned_decimal(minute_text);
    if (!m || *m > 59) return std::nullopt;
    minute = *m;
  }
  // The remainder maps hour 12 to 0 before the afternoon is added, so 12am is 0, 12pm is 12 and
  // 3:30pm is 15 * 3600 + 30 * 60 = 55800.
  const std::uint64_t h = *hour % 12 + (pm ? 12 : 0);
  return h * 3'600 + minute * 60;
}

// Seconds of the day of a 24-hour time: "H:MM", hour below 24.
std::optional<std::uint64_t> twenty_four_hour(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = unsigned_decimal(text.substr(0, colon));
  const auto minute = unsigned_decimal(text.substr(colon + 1));
  if (!hour || !minute || *hour >= 24 || *minute > 59) return std::nullopt;
  return *hour * 3'600 + *minute * 60;
}

std::optional<bool> half_of_day(std::string_view token) {
  if (token == "am") return false;
  if (token == "pm") return true;
  return std::nullopt;
}

// Splits at commas and white space and drops empty pieces, so "mar 5, 2026" gives three tokens.
// The tokens are views into `text`, which must outlive them.
std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t sep = text[i] == ',' ? 1 : platform::text::white_space_length(text.substr(i));
    if (sep == 0) {
      ++i;
      continue;
    }
    if (i > start) out.push_back(text.substr(start, i - start));
    i += sep;
    start = i;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// `clock` is seconds after midnight UTC. Dates before 1970 give none, since `days_from_civil`
// refuses them.
std::optional<std::uint64_t> at_date(std::int64_t year, std::uint32_t month, std::uint32_t day, std::uint64_t clock) {
  const auto days = days_from_civil(year, month, day);
  if (!days) return std::nullopt;
  const auto midnight = checked_mul(*days, kDay);
  if (!midnight) return std::nullopt;
  return checked_add(*midnight, clock);
}

}  // namespace

bool says_limited(std::string_view text) {
  const std::string lowered = lower(text);
  for (std::string_view phrase : kLimitPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::uint64_t> reset_from_message(std::string_view text, std::uint64_t now) {
  const std::string lowered = lower(text);
  const std::string_view all(lowered);

  // An epoch marker settles the answer: when no usable number follows it, the result is none and
  // the wording below is not tried.
  constexpr std::string_view kEpochMarker = "limit reached|";
  if (const auto at = all.find(kEpochMarker); at != std::string_view::npos) {
    std::string_view rest = all.substr(at + kEpochMarker.size());
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    const auto epoch = ascii_digits(rest.substr(0, n));
    if (!epoch || *epoch == 0) return std::nullopt;
    return epoch;
  }

  std::string_view rest;
  bool found = false;
  // The longer marker must come before "resets ": otherwise "resets at 3pm" would leave "at 3pm",
  // and the word "at" would make the reading fail. List order decides, not position in the text.
  for (std::string_view marker : {"resets at ", "resets ", "try again at "}) {
    if (const auto at = all.find(marker); at != std::string_view::npos) {
      rest = all.substr(at + marker.size());
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;

  // Clock times are computed as UTC without any conversion, so a named zone must be one of the UTC
  // names. A message without a zone is read as UTC.
  if (const auto open = rest.find('('); open != std::string_view::npos) {
    std::string_view zone = rest.substr(open + 1);
    if (const auto close = zone.find(')'); close != std::string_view::npos) {
      zone = zone.substr(0, close);
    }
    zone = platform::text::trim_white_space(zone);
    bool utc = false;
    for (std::string_view name : kUtcZones) utc = utc || zone == name;
    if (!utc) return std::nullopt;
    rest = rest.substr(0, open);
  }

  // `npos` is the largest value, so the minimum picks the nearer of the two separators, or the
  // only one present.
  const auto cut = std::min(rest.find("\xC2\xB7"), rest.find('\n'));
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  rest = strip_full_stops(platform::text::trim_white_space(rest));

  const auto tokens = tokens_of(rest);
  std::optional<std::uint32_t> month;
  std::optional<std::uint32_t> day;
  std::optional<std::int64_t> year;
  std::optional<std::uint64_t> clock;
  // Reading stops at the first clock time; later words are ignored, so a date counts only when it
  // stands before the time.
  for (std::size_t i = 0; i < tokens.size() && !clock; ++i) {
    const std::string_view token = strip_full_stops(tokens[i]);

    // Three letters are enough, so "march" and "mar" both give 3.
    if (token.size() >= 3) {
      bool is_month = false;
      for (std::size_t m = 0; m < kMonths.size(); ++m) {
        if (token.substr(0, 3) == kMonths[m]) {
          month = static_cast<std::uint32_t>(m + 1);
          is_month = true;
          break;
        }
      }
      if (is_month) continue;
    }

    // A separate "am" or "pm" has to be looked for before the colon: "3:30 pm" would otherwise be
    // taken as 03:30 on the 24-hour clock.
    if (token.ends_with("am") || token.ends_with("pm")) {
      clock = twelve_hour(token.substr(0, token.size() - 2), token.ends_with("pm"));
    } else if (auto half = i + 1 < tokens.size() ? half_of_day(strip_full_stops(tokens[i + 1])) : std::nullopt) {
      clock = twelve_hour(token, *half);
    } else if (token.find(':') != std::string_view::npos) {
      clock = twenty_four_hour(token);
    }
    if (clock) break;

    // A token that failed as a clock also lands here and is refused by its ending: "13pm" leaves
    // "pm". Ordinals such as "5th" pass as 5.
    std::size_t n = 0;
    while (n < token.size() && is_digit(token[n])) ++n;
    const std::string_view ending = token.substr(n);
    if (!ending.empty() && ending != "st" && ending != "nd" && ending != "rd" && ending != "th") {
      return std::nullopt;
    }
    const auto number = ascii_digits(token.substr(0, n));
    if (!number) return std::nullopt;
    // Size tells a year from a day: 2026 is a year, 5 is a day. A day is accepted once and only
    // after its month, so "5 mar" gives none.
    if (*number >= 1'000) {
      if (*number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      year = static_cast<std::int64_t>(*number);
    } else {
      if (!month || day) return std::nullopt;
      day = static_cast<std::uint32_t>(*number);
    }
  }
  if (!clock) return std::nullopt;

  // A bare clock time means its next occurrence, strictly after `now`. With `now` at 100000, 3am
  // is 86400 + 10800 = 97200, already past, so the result is 183600; 4am gives 100800 the same
  // day.
  if (!month && !day) {
    const std::uint64_t midnight = now / kDay * kDay;
    const auto at = checked_add(midnight, *clock);
    if (!at) return std::nullopt;
    if (*at > now) return at;
    return checked_add(*at, kDay);
  }
  if (!month || !day) return std::nullopt;
  if (year) return at_date(*year, *month, *day, *clock);

  const std::int64_t this_year = year_of(now / kDay);
  const auto at = at_date(this_year, *month, *day, *clock);
  if (!at) return std::nullopt;
  // Without a year, a date stays in the current one until it is more than a day past. A reset from
  // an hour ago is therefore returned as a past time, while "jan 2" read on 31 December moves to
  // the next year.
  const auto a_day_later = checked_add(*at, kDay);
  if (a_day_later && *a_day_later < now) {
    if (this_year == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return at_date(this_year + 1, *month, *day, *clock);
  }
  return at;
}

namespace {

// The text before the first `separator`, between it and the second, and after the
// second; none without two separators.
std::optional<std::array<std::string_view, 3>> three_fields(std::string_view text, char separator) {
  const auto first = text.find(separator);
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find(separator, first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The third field keeps any further separators, leaving it to the number parsing to judge them.
  return std::array{text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
}

}  // namespace

std::optional<std::uint64_t> parse_iso(std::string_view text) {
  text = platform::text::trim_white_space(text);
  const auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view date = text.substr(0, t);
  const std::string_view time = text.substr(t + 1);

  const auto ymd = three_fields(date, '-');
  if (!ymd) return std::nullopt;
  const auto year_number = unsigned_decimal((*ymd)[0]);
  const auto month = decimal_u32((*ymd)[1]);
  const auto day = decimal_u32((*ymd)[2]);
  // The upper bound on the year keeps the later cast to a signed 64-bit value from changing it.
  if (!year_number || !month || !day ||
      *year_number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }

  if (time.size() < 8) return std::nullopt;
  // The eighth byte must end a character: a continuation byte after it means the
  // cut falls inside a multi-byte character.
  if (time.size() > 8 && (static_cast<unsigned char>(time[8]) & 0xC0) == 0x80) return std::nullopt;
  // Only these eight bytes form the clock, taken as UTC; a fraction or suffix after them is not
  // read.
  const std::string_view clock = time.substr(0, 8);
  const auto hms = three_fields(clock, ':');
  if (!hms) return std::nullopt;
  const auto hour = decimal_u32((*hms)[0]);
  const auto minute = decimal_u32((*hms)[1]);
  const auto second = decimal_u32((*hms)[2]);
  if (!hour || !minute || !second) return std::nullopt;

  // A leap second carries over: 23:59:60 gives 86400, the next midnight.
  const std::uint64_t seconds = std::uint64_t{*hour} * 3'600 + std::uint64_t{*minute} * 60 + *second;
  return at_date(static_cast<std::int64_t>(*year_number), *month, *day, seconds);
}

// Days count from 1970-01-01 as 0. Earlier dates come back negative and give none, which lets
// callers work with unsigned seconds.
std::optional<std::uint64_t> days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  const auto days = platform::civil_date::days_from_civil(year, month, day);
  if (!days || *days < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*days);
}

std::int64_t year_of(std::uint64_t days) {
  // Shifts the count to start at 0000-03-01, so that a leap day ends its year. The 128-bit type
  // keeps the addition from wrapping for the largest day counts.
  const __int128 z = static_cast<__int128>(days) + 719'468;
  const __int128 era = z / 146'097;
  const __int128 day_of_era = z - era * 146'097;
  // Takes out the leap days before dividing by 365. For day 0, `day_of_era` is 135080 and this
  // gives (135080 - 92 + 3 - 0) / 365 = 369.
  const __int128 year_of_era = (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const __int128 day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const __int128 shifted_month = (5 * day_of_year + 2) / 153;
  // Months count from March as 0, so 10 and 11 are January and February of the following civil
  // year. Day 0 has `shifted_month` 10 and gives 369 + 1600 + 1 = 1970.
  const __int128 year = year_of_era + era * 400 + (shifted_month >= 10 ? 1 : 0);
  // Any 64-bit day count lies within about 5e16 years of 1970.
  return static_cast<std::int64_t>(year);
}

}  // namespace quorb_engine_status::limit
