/*
 * Turns HTTP date text into a count of UTC seconds and back. parse picks a reader by the text's
 * length and fourth character, the reader checks the fixed punctuation and fills a Fields, and
 * to_time decides whether those fields name a real moment. The readers let an unknown name through
 * as weekday -1 or month 0, and to_time refuses it. A two-digit year needs place_in_century in
 * between, since the weekday can't be checked without the century. format stands apart from this
 * path and shares just the name tables with it.
 */
#include "platform/http_date.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "platform/civil_date.h"

namespace platform::http_date {
namespace {

// Sunday must stay at index 0: format indexes this table with c_encoding(), and to_time compares
// the index with civil_date::weekday.
constexpr std::array<std::string_view, 7> short_days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_days = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Fields {
  int weekday = -1;  // 0 = Sunday
  int day = 0;
  int month = 0;  // 1..12
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Reads exactly `width` ASCII digits at `at`.
std::optional<int> date_digits(std::string_view text, std::size_t at, std::size_t width) {
  // Checked before the loop, so a number cut off by the end of the text gives nullopt and not a
  // shorter number.
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

template <std::size_t N>
int name_index(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<int>(i);
  }
  return -1;
}

// "HH:MM:SS" at `at`.
bool read_time_of_day(std::string_view text, std::size_t at, Fields& f) {
  if (at + 8 > text.size() || text[at + 2] != ':' || text[at + 5] != ':') return false;
  const auto h = date_digits(text, at, 2), m = date_digits(text, at + 3, 2), s = date_digits(text, at + 6, 2);
  if (!h || !m || !s) return false;
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Fields> read_imf(std::string_view t) {
  // The length test has to come first: substr throws when its start lies past the end, and the
  // indexing here and below relies on the 29 characters.
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t.substr(25) != " GMT") {
    return std::nullopt;
  }
  Fields f;
  f.weekday = name_index(short_days, t.substr(0, 3));
  f.month = name_index(months, t.substr(8, 3)) + 1;
  const auto day = date_digits(t, 5, 2), year = date_digits(t, 12, 4);
  if (!day || !year || !read_time_of_day(t, 17, f)) return std::nullopt;
  f.day = *day;
  f.year = *year;
  return f;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Fields> read_rfc850(std::string_view t) {
  // Long day names differ in length, so positions are counted from the comma: in `rest` the day is
  // at 2, the month at 5, the year at 9 and the time at 12.
  const auto comma = t.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  Fields f;
  f.weekday = name_index(long_days, t.substr(0, comma));
  const std::string_view rest = t.substr(comma);
  if (rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' || rest[8] != '-' || rest[11] != ' ' ||
      rest.substr(20) != " GMT") {
    return std::nullopt;
  }
  f.month = name_index(months, rest.substr(5, 3)) + 1;
  const auto day = date_digits(rest, 2, 2), yy = date_digits(rest, 9, 2);
  if (!day || !yy || !read_time_of_day(rest, 12, f)) return std::nullopt;
  f.day = *day;
  f.year = *yy;  // the century is placed once the whole date is known
  return f;
}

// The year of an RFC 850 date, whose text gives its last two digits: the latest
// such year that does not put the whole date more than 50 years after `now`.
void place_in_century(Fields& f, std::chrono::system_clock::time_point now) {
  const auto today = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date(today);
  const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::seconds>(now - today));
  const int limit_year = static_cast<int>(date.year()) + 50;
  // Compared field by field, most significant first, so a `now` on 29 February works even though
  // the limit year may lack that day.
  const std::array<long, 5> limit = {static_cast<long>(static_cast<unsigned>(date.month())),
                                     static_cast<long>(static_cast<unsigned>(date.day())), clock.hours().count(),
                                     clock.minutes().count(), static_cast<long>(clock.seconds().count())};
  const std::array<long, 5> later = {f.month, f.day, f.hour, f.minute, f.second};
  // Starts in the limit year's century and steps back once if that is too late. With `now` in 2024
  // the limit year is 2074: 94 gives 2094, so 1994; 30 stays 2030; 74 stays 2074 unless its month,
  // day and time come after those of `now`, when it becomes 1974.
  int year = limit_year - limit_year % 100 + f.year;
  if (year > limit_year || (year == limit_year && later > limit)) year -= 100;
  f.year = year;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Fields> read_asctime(std::string_view t) {
  if (t.size() != 24 || t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[19] != ' ') return std::nullopt;
  Fields f;
  f.weekday = name_index(short_days, t.substr(0, 3));
  f.month = name_index(months, t.substr(4, 3)) + 1;
  // Two digits, or a space and one digit.
  const std::optional<int> day = t[8] == ' ' ? date_digits(t, 9, 1) : date_digits(t, 8, 2);
  const auto year = date_digits(t, 20, 4);
  if (!day || !year || !read_time_of_day(t, 11, f)) return std::nullopt;
  f.day = *day;
  f.year = *year;
  return f;
}

std::optional<Seconds> to_time(const Fields& f) {
  // The tests run left to right, so days_in_month sees a month of at least 1, and the casts to
  // unsigned further down never get a negative value.
  if (f.weekday < 0 || f.month < 1 || f.day < 1 ||
      f.day > static_cast<int>(civil_date::days_in_month(f.year, static_cast<unsigned>(f.month)))) {
    return std::nullopt;
  }
  if (f.hour > 23 || f.minute > 59) return std::nullopt;
  const bool leap_second = f.second == 60 && f.hour == 23 && f.minute == 59;
  if (f.second > 59 && !leap_second) return std::nullopt;
  const auto days = civil_date::days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  if (!days || static_cast<int>(civil_date::weekday(*days)) != f.weekday) return std::nullopt;
  // For Sun, 06 Nov 1994 08:49:37 this is 9075 * 86400 + 31777 = 784111777. A second of 60 needs
  // no special case: 23:59:60 adds a full 86400, which is the next midnight, while the weekday was
  // checked against the day as written.
  const std::int64_t seconds = *days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  return Seconds(std::chrono::seconds(seconds));
}

}  // namespace

std::optional<Seconds> parse(std::string_view text, std::chrono::system_clock::time_point now) {
  std::optional<Fields> fields;
  // The shortest RFC 850 text, with a six-letter day name, has 30 characters, so neither of the
  // first two branches can take one. The size tests also guard text[3].
  if (text.size() == 29 && text[3] == ',') {
    fields = read_imf(text);
  } else if (text.size() == 24 && text[3] == ' ') {
    fields = read_asctime(text);
  } else {
    fields = read_rfc850(text);
    if (fields) place_in_century(*fields, now);
  }
  if (!fields) return std::nullopt;
  return to_time(*fields);
}

std::string format(Seconds time) {
  // floor rounds towards the past, so the time of day is not negative before 1970 either: -1 gives
  // day -1 and 23:59:59, "Wed, 31 Dec 1969 23:59:59 GMT".
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  const std::chrono::weekday weekday(day);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", short_days[weekday.c_encoding()],
                     static_cast<unsigned>(date.day()), months[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

}  // namespace platform::http_date
