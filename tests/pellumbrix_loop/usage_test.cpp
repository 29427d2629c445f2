// The usage book and the readings taken from Claude Code's reports.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>

#include "pellumbrix_loop/account.h"
#include "pellumbrix_loop/usage.h"
#include "support/temp_dir.h"

namespace pellumbrix_loop_test {
namespace usage_tests {

using pellumbrix_loop::capacity::Json;
using pellumbrix_loop::capacity::Provider;
using pellumbrix_loop::usage::Book;
using pellumbrix_loop::usage::Entry;
using pellumbrix_loop::usage::Failure;
using pellumbrix_loop::usage::Reading;
using pellumbrix_loop::usage::Window;
using pellumbrix_loop::usage::WindowName;

// Checks how usage figures are read, merged and kept in usage.json, and what is then concluded
// from them. Readings come from a whole usage answer or from single rate-limit events;
// record_reported merges an event's window into the provider's entry in the file, and Book loads
// it back. Loading takes a login lookup, used to drop entries that belong to another account. The
// lookup defined here knows no login, so nothing is dropped for that reason. Times are passed in
// as seconds, so the tests depend on no clock.
const pellumbrix_loop::capacity::LoginLookup nobody = [](Provider) { return std::optional<std::string>(); };
constexpr std::uint64_t kNewYear = 1'735'689'600;  // 2025-01-01T00:00:00Z

// The provider is copied before the reading is moved away, so the entry and its reading name the
// same one. The entry's other fields keep their defaults.
Book book_with(Reading reading) {
  Book book;
  Entry entry;
  entry.provider = reading.provider;
  entry.reading = std::move(reading);
  book.apply(std::move(entry));
  return book;
}

TEST(UsageTest, ClaudeUsageAnswers) {
  // This source gives percentages, which become fractions: 42 is stored as 0.42. Unknown keys such
  // as "other" are ignored.
  auto reading = pellumbrix_loop::usage::parse_claude(
      R"({"five_hour":{"utilization":42,"resets_at":"2025-01-01T05:00:00Z"},
          "seven_day":{"utilization":100.2,"resets_at":"2025-02-10T00:00:00Z"},"other":1})",
      kNewYear);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->provider, Provider::claude);
  EXPECT_EQ(reading->observed_at, kNewYear);
  ASSERT_EQ(reading->windows.size(), 2u);
  // Five hours after the new year is 1'735'689'600 + 18'000 = 1'735'707'600.
  EXPECT_EQ(reading->windows[0], (Window{WindowName::five_hour, 0.42, 1'735'707'600u, 18'000u}));
  // 100.2 percent is cut to 1.0. The reported reset lies 40 days ahead and is brought back to 31
  // days, 2'678'400 seconds.
  EXPECT_EQ(reading->windows[1], (Window{WindowName::seven_day, 1.0, kNewYear + 2'678'400, 604'800u}));

  // Slight overshoot is tolerated: 100.5 is read as full, while 100.6 in the list below makes the
  // answer malformed.
  EXPECT_EQ(pellumbrix_loop::usage::parse_claude(R"({"five_hour":{"utilization":100.5}})", 1)->windows[0].used_fraction,
            1.0);
  // A null utilization drops just that window, and its unreadable reset does no harm. The same
  // "soon" beside a real number, below, fails the whole answer.
  EXPECT_EQ(pellumbrix_loop::usage::parse_claude(
                R"({"five_hour":{"utilization":null,"resets_at":"soon"},"seven_day":{"utilization":1}})", 1)
                ->windows.size(),
            1u);
  // An answer with no known window, a repeated key or text after the object is malformed as well,
  // not an empty reading.
  for (const char* bad :
       {R"({"five_hour":{"utilization":100.6}})", R"({"five_hour":{"utilization":-1}})",
        R"({"five_hour":{"utilization":"9"}})", R"({"five_hour":{"utilization":10,"resets_at":"soon"}})", "{}",
        R"({"x":1})", "nope", R"({"five_hour":{"utilization":1}} x)",
        R"({"five_hour":{"utilization":1},"five_hour":{"utilization":2}})"}) {
    auto r = pellumbrix_loop::usage::parse_claude(bad, 1);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), Failure::malformed);
  }
}

TEST(UsageTest, RateLimitEvents) {
  using pellumbrix_loop::usage::rate_limit_window;
  // Events already give fractions, so 0.9 is stored as it is, not divided by 100. The window's
  // length isn't in the event; it follows from the type.
  auto opus = rate_limit_window(
      Json::parse(R"({"rateLimitType":"seven_day_opus","utilization":0.9,"resetsAt":1735707600,"x":1})"), kNewYear);
  ASSERT_TRUE(opus);
  EXPECT_EQ(*opus, (Window{WindowName::seven_day_top_model, 0.9, 1'735'707'600u, 604'800u}));
  // The tolerance matches the percentages above: 1.004 is cut to 1.0 and 1.006 is refused.
  EXPECT_EQ(rate_limit_window(Json::parse(R"({"rateLimitType":"five_hour","utilization":1.004})"), 1)->used_fraction,
            1.0);
  EXPECT_FALSE(rate_limit_window(Json::parse(R"({"rateLimitType":"five_hour","utilization":1.006})"), 1));
  EXPECT_FALSE(rate_limit_window(Json::parse(R"({"rateLimitType":"hourly","utilization":0.1})"), 1));
  EXPECT_FALSE(rate_limit_window(Json::parse(R"([1])"), 1));
  // Unlike in a usage answer, a bad reset here costs the reset alone; the window and its fraction
  // are kept.
  for (const char* resets : {"1735707600.5", "-5", "\"1\"", "null"}) {
    auto w = rate_limit_window(
        Json::parse(std::string(R"({"rateLimitType":"five_hour","utilization":1,"resetsAt":)") + resets + "}"), 1);
    ASSERT_TRUE(w) << resets;
    EXPECT_EQ(w->resets_at, std::nullopt) << resets;
  }
}

TEST(UsageTest, ReportedWindowsMergeIntoOneEntryPerProvider) {
  test_support::TempDir dir;
  using pellumbrix_loop::usage::record_reported;
  // The entries go in as grok, then codex, so the order checked after loading can't come from the
  // order of insertion.
  Book seeded;
  seeded.apply(Entry{Provider::grok, 1, 1, std::nullopt, Failure::network});
  seeded.apply(Entry{Provider::codex, 2, 2, std::nullopt, std::nullopt});
  dir.write("usage.json", seeded.text());

  ASSERT_TRUE(record_reported(dir.path(), Provider::claude, {WindowName::seven_day, 0.5, 900, 604'800}, 10));
  ASSERT_TRUE(record_reported(dir.path(), Provider::claude, {WindowName::five_hour, 0.25, 800, 18'000}, 20));
  // Replaces the five-hour window reported at 20, while the seven-day window reported at 10 stays
  // beside it.
  ASSERT_TRUE(record_reported(dir.path(), Provider::claude, {WindowName::five_hour, 0.75, 850, 18'000}, 30));
  const Book book = Book::load_with(dir.path(), nobody);
  ASSERT_EQ(book.entries.size(), 3u);
  // Entries come back in provider order: codex, claude, grok.
  EXPECT_EQ(book.entries[0].provider, Provider::codex);
  EXPECT_EQ(book.entries[1].provider, Provider::claude);
  EXPECT_EQ(book.entries[2].provider, Provider::grok);
  // Writing claude's windows must leave the other providers' entries as they were, recorded
  // failures included.
  EXPECT_EQ(book.entries[2].failure, Failure::network);
  const Entry& claude = book.entries[1];
  // The attempt time stays at the first report, 10, while the reading's observation time moves on
  // to the latest, 30.
  EXPECT_EQ(claude.attempted_at, 10u);
  ASSERT_TRUE(claude.reading);
  EXPECT_EQ(claude.reading->observed_at, 30u);
  ASSERT_EQ(claude.reading->windows.size(), 2u);
  // The five-hour window comes first although the seven-day one was recorded earlier.
  EXPECT_EQ(claude.reading->windows[0], (Window{WindowName::five_hour, 0.75, 850u, 18'000u}));
  EXPECT_EQ(claude.reading->windows[1].window, WindowName::seven_day);

  const std::string text = test_support::read_text(dir / "usage.json");
  // The file ends with the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find("limit_reached"), std::string::npos) << "false is not written";
  EXPECT_NE(text.find("\"used_fraction\": 0.75"), std::string::npos);
}

TEST(UsageTest, DocumentRules) {
  const std::string good = R"({"schema":"velquarine.quorb.provider-usage.v1","entries":[
      {"provider":"claude","attempted_at":1,"next_probe_at":2,"reading":{"provider":"claude","observed_at":3,
       "windows":[{"window":"primary","used_fraction":1}]}}]})";
  auto book = Book::parse(good);
  ASSERT_TRUE(book);
  EXPECT_EQ(book->entries[0].reading->windows[0].used_fraction, 1.0);
  // A whole number is accepted for the fraction but written back as 1.0. Parsing that text again
  // must give an equal book.
  EXPECT_NE(book->text().find("\"used_fraction\": 1.0"), std::string::npos);
  EXPECT_EQ(Book::parse(book->text()), book);
  // The rows differ from a valid document in one way each: another schema version, an extra field,
  // a null where a true or false belongs, and a negative time.
  const std::string wrong[] = {
      R"({"schema":"velquarine.quorb.provider-usage.v2","entries":[]})",
      R"({"schema":"velquarine.quorb.provider-usage.v1","entries":[],"extra":0})",
      R"({"schema":"velquarine.quorb.provider-usage.v1","entries":[{"provider":"claude","attempted_at":1,"next_probe_at":2,"reading":{"provider":"claude","observed_at":3,"windows":[],"limit_reached":null}}]})",
      R"({"schema":"velquarine.quorb.provider-usage.v1","entries":[{"provider":"claude","attempted_at":-1,"next_probe_at":2}]})",
  };
  for (const auto& text : wrong) EXPECT_FALSE(Book::parse(text)) << text;

  test_support::TempDir dir;
  dir.write("usage.json", wrong[0]);
  // A file that can't be parsed loads as an empty book, so reading it doesn't fail.
  EXPECT_TRUE(Book::load_with(dir.path(), nobody).entries.empty());
  // Keeps whatever is printed during the write out of the test's output; the text itself isn't
  // checked.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(
      pellumbrix_loop::usage::record_reported(dir.path(), Provider::claude, {WindowName::five_hour, 0.1, {}, {}}, 77));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Book::load_with(dir.path(), nobody).entries.size(), 1u);
  // Recording starts a new book but keeps the unreadable text under a name that ends in the time
  // of the write, 77, so nothing is lost.
  EXPECT_EQ(test_support::read_text(dir / "usage.json.damaged-77"), wrong[0]);
}

TEST(UsageTest, FreshnessNearLimitAndTheFullestWindow) {
  // Observed at 1'000, the reading is fresh for 900 seconds: 1'899 still counts and 1'900 doesn't.
  Book book = book_with(Reading{Provider::claude, 1'000, {{WindowName::five_hour, 0.8, {}, {}}}, false, {}, {}});
  EXPECT_TRUE(book.reading(Provider::claude, 1'899));
  EXPECT_FALSE(book.reading(Provider::claude, 1'900));
  // The threshold is a percentage and is inclusive, so 0.8 is near the limit at 80 but not at 81.
  EXPECT_TRUE(book.near_limit(Provider::claude, 80, 1'000));
  EXPECT_FALSE(book.near_limit(Provider::claude, 81, 1'000));
  // A stale reading proves nothing, even with the threshold met, and neither does a provider
  // without an entry.
  EXPECT_FALSE(book.near_limit(Provider::claude, 80, 1'900));
  EXPECT_FALSE(book.near_limit(Provider::codex, 0, 1'000));

  // A reached limit overrides any threshold, even 255 with no windows at all. Without that flag
  // and without windows the answer is no, even at 0.
  EXPECT_TRUE(book_with(Reading{Provider::claude, 1'000, {}, true, {}, {}}).near_limit(Provider::claude, 255, 1'000));
  EXPECT_FALSE(book_with(Reading{Provider::claude, 1'000, {}, false, {}, {}}).near_limit(Provider::claude, 0, 1'000));
  EXPECT_TRUE(book_with(Reading{Provider::claude, 1'000, {{WindowName::five_hour, 0.0, {}, {}}}, false, {}, {}})
                  .near_limit(Provider::claude, 0, 1'000));

  const Reading ties{
      Provider::claude, 0, {{WindowName::five_hour, 0.5, 1, {}}, {WindowName::seven_day, 0.5, 2, {}}}, false, {}, {}};
  // Both windows are half full; the tie goes to the one listed last.
  EXPECT_EQ(ties.fullest()->window, WindowName::seven_day);
  // With an ordinary comparison the two zeros would tie and the seven-day window would win as
  // above, so this needs an ordering that tells the signs apart.
  const Reading zeros{
      Provider::claude, 0, {{WindowName::five_hour, 0.0, 1, {}}, {WindowName::seven_day, -0.0, 2, {}}}, false, {}, {}};
  EXPECT_EQ(zeros.fullest()->window, WindowName::five_hour) << "negative zero is below positive zero";

  // Of the windows that are nearly full, the latest reset counts: 100 rather than 50, even though
  // the second is fuller. The window at 0.2 isn't holding anything up, so its 500 is ignored.
  const Reading limiting{Provider::claude,
                         0,
                         {{WindowName::five_hour, 0.96, 100, {}},
                          {WindowName::seven_day, 0.99, 50, {}},
                          {WindowName::primary, 0.2, 500, {}}},
                         false,
                         {},
                         {}};
  EXPECT_EQ(limiting.limiting_reset(), 100u);
  // A fraction of exactly 0.95 is enough to count.
  EXPECT_EQ((Reading{Provider::claude, 0, {{WindowName::five_hour, 0.95, 7, {}}}, false, {}, {}}.limiting_reset()), 7u);
  EXPECT_EQ((Reading{Provider::claude, 0, {{WindowName::five_hour, 0.5, {}, {}}}, true, {}, {}}.limiting_reset()),
            std::nullopt);
  // With the limit reached, a window that is only half full supplies the reset, because the flag
  // says the provider is refusing anyway.
  EXPECT_EQ((Reading{Provider::claude, 0, {{WindowName::five_hour, 0.5, 9, {}}}, true, {}, {}}.limiting_reset()), 9u);
}

TEST(UsageTest, FirstEntryCountsAndOtherLoginsAreForgotten) {
  test_support::TempDir dir;
  // Made for the same directory the book is loaded from, so it can match the account that loading
  // works out for the login "me".
  const auto fingerprint = pellumbrix_loop::account::fingerprint(dir.path(), Provider::claude, "me");
  ASSERT_TRUE(fingerprint);
  const std::string text =
      std::string(R"({"schema":"velquarine.quorb.provider-usage.v1","entries":[)") +
      R"({"provider":"claude","attempted_at":1,"next_probe_at":1,"reading":{"provider":"claude","observed_at":10,"windows":[],"account":"someone-else"}},)" +
      R"({"provider":"claude","attempted_at":2,"next_probe_at":2,"reading":{"provider":"claude","observed_at":20,"windows":[],"account":")" +
      *fingerprint + R"("}}]})";
  dir.write("usage.json", text);
  // Two entries for one provider: the first counts, so the reading is the one observed at 10.
  EXPECT_EQ(Book::load_with(dir.path(), nobody).reading(Provider::claude, 20)->observed_at, 10u)
      << "the first entry, and no login to tell them apart";
  // With a login known, the entry of "someone-else" is dropped before the first is chosen, which
  // leaves the one observed at 20.
  const Book mine = Book::load_with(dir.path(), [](Provider) { return std::optional<std::string>("me"); });
  ASSERT_EQ(mine.entries.size(), 1u);
  EXPECT_EQ(mine.entries[0].reading->observed_at, 20u);
  ASSERT_TRUE(
      pellumbrix_loop::usage::record_reported(dir.path(), Provider::claude, {WindowName::five_hour, 0.1, {}, {}}, 30));
  EXPECT_EQ(Book::load_with(dir.path(), nobody).entries.size(), 1u) << "one entry after a write";
}

TEST(UsageTest, Rfc3339Times) {
  // Offsets are subtracted, so 05:30 at +05:30 is midnight UTC, and fractions of a second are
  // dropped. A leap second lands on the next midnight, and 30 February runs over into 2 March. A
  // moment before 1970 has no unsigned value and gives nothing: 01:00 at +02:00 would be -3'600.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {"2025-01-01 00:00:00z", 1'735'689'600},
      {"2025-01-01T05:30:00+05:30", 1'735'689'600},
      {"2025-01-01T05:00:00.123+01:00", 1'735'704'000},
      {"2025-01-01T23:59:60Z", 1'735'776'000},
      {"2025-02-30T00:00:00Z", 1'740'873'600},
      {"2025-03-02T00:00:00Z", 1'740'873'600},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:00:00-02:00", 3'600},
      {"1970-01-01T01:00:00+02:00", std::nullopt},
      {"2025-01-01T00:00:00", std::nullopt},
      {"2025-01-01T00:00:00.Z", std::nullopt},
      {"2025-01-01T00:00:00+24:00", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-01-01x00:00:00Z", std::nullopt},
      {"2025-01-01T00:00:00+0100", std::nullopt},
      {"20a5-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pellumbrix_loop::usage::rfc3339(c.text), c.seconds) << c.text;
}

}  // namespace usage_tests
}  // namespace pellumbrix_loop_test
