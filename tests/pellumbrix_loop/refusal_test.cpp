// Refusals: the until rule, the JSON form, and the refusals read from Codex, the
// cloud lane, carried lines, limit messages, Vertex AI and OpenCode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>

#include "pellumbrix_loop/capacity.h"
#include "platform/json_text.h"

namespace pellumbrix_loop_test {
namespace refusal_tests {

using pellumbrix_loop::capacity::Json;
using pellumbrix_loop::capacity::Kind;
using pellumbrix_loop::capacity::Provider;
using pellumbrix_loop::capacity::Refusal;
using pellumbrix_loop::capacity::refusal_from_json;
// Checks how a provider's answer to a request becomes a Refusal, the record of who refused, when,
// and until when to wait. The tests start with the constructor that derives `until`, then the JSON
// form, then the readers for the different sources, which give nothing when the input is no
// refusal they know. Times are whole seconds passed in as arguments, so expected values are plain
// sums and no clock is read. The largest 64-bit value is used to show that those sums stop at the
// top instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The wait ends at the given reset if that lies after the observation, at most 31 * 86'400 =
// 2'678'400 seconds on. Otherwise a fallback per provider is added: 300 seconds for vertex, 1'800
// for claude and codex.
TEST(RefusalTest, UntilRuleFallsBackPerProviderAndStopsAtThirtyOneDays) {
  struct Case {
    Provider provider;
    std::optional<std::uint64_t> resets;
    std::uint64_t until;
  } cases[] = {
      {Provider::vertex, std::nullopt, 1'000 + 300},
      {Provider::claude, std::nullopt, 1'000 + 1'800},
      {Provider::codex, 1'000, 1'000 + 1'800},                    // a reset at the observation does not count
      {Provider::vertex, 999, 1'000 + 300},                       // nor one before it
      {Provider::grok, 1'500, 1'500},                             // a later reset is the answer
      {Provider::devin, 1'000 + 40 * 86'400, 1'000 + 2'678'400},  // capped at 31 days
      {Provider::opencode, kMax, 1'000 + 2'678'400},
  };
  for (const auto& c : cases) {
    const Refusal r(c.provider, Kind::rate_limit, 1'000, c.resets);
    EXPECT_EQ(r.until, c.until) << c.provider.name();
    // The cap and the fallback shape `until` alone. Code that reads `resets_at` must expect values
    // at or before `observed_at`, such as 999 here, and values far beyond 31 days.
    EXPECT_EQ(r.resets_at, c.resets) << "the reset is kept as given";
  }
  // Adding 1'800 to kMax - 10 in plain unsigned arithmetic would wrap to 1'789, a wait long over.
  const Refusal late(Provider::claude, Kind::usage_limit, kMax - 10, std::nullopt);
  EXPECT_EQ(late.until, kMax) << "sums saturate";
}

TEST(RefusalTest, JsonFormLeavesOutEmptyFieldsAndReadsStrictly) {
  // No reset is given, so `until` is 10 + 1'800 = 1'810 and the optional fields are absent from
  // the text, not written as null.
  const Refusal bare(Provider::claude, Kind::rate_limit, 10, std::nullopt);
  EXPECT_EQ(platform::json::compact(to_json(bare)),
            R"({"provider":"claude","kind":"rate_limit","observed_at":10,"until":1810})");
  // The reset at 20 is later than the observation at 10, so it is also `until`. The exact text
  // below fixes the field order as well.
  Refusal full(Provider::codex, Kind::usage_limit, 10, 20);
  full.plan = "plus";
  full.window_minutes = 300;
  full.account = "ab";
  EXPECT_EQ(platform::json::compact(to_json(full)),
            R"({"provider":"codex","kind":"usage_limit","observed_at":10,"resets_at":20,"until":20,"plan":"plus",)"
            R"("window_minutes":300,"account":"ab"})");
  EXPECT_EQ(refusal_from_json(to_json(full)), full);

  // Null is read like an absent field, although the writer doesn't produce it. That leniency
  // covers optional fields; the list below shows what is still turned down.
  EXPECT_EQ(refusal_from_json(Json::parse(R"({"provider":"claude","kind":"rate_limit","observed_at":1,"until":2,
                                               "plan":null,"resets_at":null})"))
                ->plan,
            std::nullopt);
  // Each row is valid JSON, so it is the typed reader that must refuse it: a missing or unknown
  // field, a provider in the wrong case, a negative time, a fractional time.
  struct Bad {
    const char* json;
    const char* message;
  } bad[] = {
      {R"({"provider":"claude","kind":"rate_limit","observed_at":1})", "missing field `until`"},
      {R"({"provider":"claude","kind":"rate_limit","observed_at":1,"until":2,"extra":1})", "unknown field `extra`"},
      {R"({"provider":"Claude","kind":"rate_limit","observed_at":1,"until":2})", "unknown variant `Claude`"},
      {R"({"provider":"claude","kind":"rate_limit","observed_at":-1,"until":2})", "invalid value"},
      {R"({"provider":"claude","kind":"rate_limit","observed_at":1.5,"until":2})", "invalid type"},
  };
  for (const auto& b : bad) {
    auto read = refusal_from_json(Json::parse(b.json));
    ASSERT_FALSE(read) << b.json;
    // Looks for a part of the error, so the text around it may change without breaking the test.
    EXPECT_NE(read.error().find(b.message), std::string::npos) << read.error();
  }
}

TEST(RefusalTest, CodexReadsOnlyUsageLimitBodiesOf429) {
  const std::string body = R"({"error":{"type":"usage_limit_reached","resets_in_seconds":120,"plan_type":"plus",
                               "limit_window_minutes":300}})";
  // The relative delay is added to the observation: 1'000 + 120 = 1'120.
  auto r = Refusal::codex(429, body, 1'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->provider, Provider::codex);
  EXPECT_EQ(r->kind, Kind::usage_limit);
  EXPECT_EQ(r->resets_at, 1'120u);
  EXPECT_EQ(r->until, 1'120u);
  EXPECT_EQ(r->plan, "plus");
  EXPECT_EQ(r->window_minutes, 300u);

  // A usage limit without any reset is still a refusal; `until` falls back to 1'000 + 1'800 =
  // 2'800.
  auto none = Refusal::codex(429, R"({"error":{"type":"usage_limit_reached"}})", 1'000);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->resets_at, std::nullopt);
  EXPECT_EQ(none->until, 2'800u);
  // With both forms present the absolute 5'000 wins over 1'000 + 1 = 1'001.
  EXPECT_EQ(
      Refusal::codex(429, R"({"error":{"type":"usage_limit_reached","resets_at":5000,"resets_in_seconds":1}})", 1'000)
          ->resets_at,
      5'000u)
      << "the body's reset time comes first";

  // The same body under another status is no refusal, so the status and the error type must both
  // match.
  EXPECT_FALSE(Refusal::codex(400, body, 1'000));
  EXPECT_FALSE(Refusal::codex(429, R"({"error":{"type":"rate_limit_exceeded"}})", 1'000));
  EXPECT_FALSE(Refusal::codex(429, "not json", 1'000));
  // A plan name of 33 characters or one with a space is dropped on its own. The refusal must
  // survive, or an odd plan name would hide a real limit.
  for (const char* plan : {"abcdefghijklmnopqrstuvwxyz0123456", "has space"}) {
    auto dropped = Refusal::codex(
        429, std::string(R"({"error":{"type":"usage_limit_reached","plan_type":")") + plan + "\"}}", 1'000);
    ASSERT_TRUE(dropped) << plan;
    EXPECT_EQ(dropped->plan, std::nullopt) << plan;
  }
}

// An exhausted quota without a delay resets at the next multiple of 86'400, strictly later than
// now: 86'399 gives 86'400, but 86'400 gives 172'800. Delays in milliseconds round up to whole
// seconds with a minimum of one, so 2'500 gives 3 and 0 gives 1. Being busy without a delay means
// 60 seconds.
TEST(RefusalTest, CloudCodesAndRetryDelays) {
  struct Case {
    const char* code;
    std::optional<std::uint64_t> retry_ms;
    std::uint64_t now;
    std::optional<std::uint64_t> resets;
    Kind kind;
  } cases[] = {
      {"quota_exhausted", std::nullopt, 86'399, 86'400, Kind::usage_limit},
      {"quota_exhausted", std::nullopt, 86'400, 172'800, Kind::usage_limit},
      {"busy", 2'500, 100, 103, Kind::rate_limit},
      {"busy", std::nullopt, 100, 160, Kind::rate_limit},
      {"rate_limited", 0, 100, 101, Kind::rate_limit},
      {"rate_limited", 1, 100, 101, Kind::rate_limit},
      {"rate_limited", 1'001, 100, 102, Kind::rate_limit},
      {"quota_exhausted", kMax, 100, 100 + kMax / 1'000 + 1, Kind::usage_limit},
      {"busy", std::nullopt, kMax - 5, kMax, Kind::rate_limit},
  };
  // The kMax row has a remainder when divided by 1'000, hence the + 1 in its expected value;
  // rounding up by adding 999 first would overflow. In the last row the 60 seconds saturate at
  // kMax.
  for (const auto& c : cases) {
    auto r = Refusal::cloud(c.code, c.retry_ms, c.now);
    ASSERT_TRUE(r) << c.code;
    EXPECT_EQ(r->provider, Provider::vertex);
    EXPECT_EQ(r->resets_at, c.resets) << c.code;
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_GT(r->until, r->observed_at);
  }
  // Codes match by exact case, and a delay doesn't turn an unknown code into a refusal.
  EXPECT_FALSE(Refusal::cloud("Busy", std::nullopt, 1));
  EXPECT_FALSE(Refusal::cloud("other", 5, 1));
}

TEST(RefusalTest, CarriedLinesAreFoundAmongOtherOutput) {
  const std::string good = R"({"provider":"grok","kind":"rate_limit","observed_at":5,"until":9})";
  // The refusal line may follow other output and end in a carriage return.
  auto found = Refusal::carried("starting\nwork done\r\nrefusal: " + good + "\r\n");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->provider, Provider::grok);
  EXPECT_TRUE(Refusal::carried("   refusal: " + good));
  // Leading blanks are fine, but the marker itself must be exact, including the space after the
  // colon.
  EXPECT_FALSE(Refusal::carried("refusal:" + good));
  EXPECT_FALSE(Refusal::carried("refusals: " + good));
  // A marked line whose JSON can't be read is passed over and the search goes on to the next one.
  auto later = Refusal::carried("refusal: {broken\nrefusal: " + good + "  \n");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->until, 9u);
  // Text after the JSON value spoils the line, while trailing blanks, as above, do not.
  EXPECT_FALSE(Refusal::carried("refusal: " + good + " trailing"));
}

TEST(RefusalTest, KindOfMessageAndProviderNames) {
  EXPECT_EQ(pellumbrix_loop::capacity::kind_of_message("You've hit your limit"), Kind::usage_limit);
  EXPECT_EQ(pellumbrix_loop::capacity::kind_of_message("WEEKLY LIMIT reached"), Kind::usage_limit);
  // Lower-casing must cover Unicode, because an ASCII-only version would leave this character
  // alone and miss "weekly limit".
  EXPECT_EQ(pellumbrix_loop::capacity::kind_of_message("WEE\u212ALY LIMIT"), Kind::usage_limit)
      << "the Kelvin sign lower-cases to k";
  EXPECT_EQ(pellumbrix_loop::capacity::kind_of_message("Too many requests"), Kind::rate_limit);
  // A message without a known phrase, even an empty one, counts as the milder rate limit.
  EXPECT_EQ(pellumbrix_loop::capacity::kind_of_message(""), Kind::rate_limit);

  EXPECT_EQ(Provider::from_config("opencode"), Provider(Provider::opencode));
  // Names from the configuration must match exactly: no case folding and no trimming.
  EXPECT_FALSE(Provider::from_config("Claude"));
  EXPECT_FALSE(Provider::from_config(" codex"));
  EXPECT_LT(Provider(Provider::codex), Provider(Provider::grok));
}

TEST(RefusalTest, VertexBodies) {
  const auto body = [](const std::string& details) {
    return R"({"error":{"code":429,"message":"m","status":"RESOURCE_EXHAUSTED","details":[)" + details + "]}}";
  };
  const std::string quota = R"({"@type":"type.googleapis.com/google.rpc.QuotaFailure","violations":[{"subject":"x"}]})";
  const auto retry = [](const std::string& delay) {
    return R"({"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":")" + delay + "\"}";
  };
  // A quota failure that lists a violation makes this a usage limit, and the retry detail supplies
  // the reset: 100 + 30 = 130.
  auto usage = Refusal::vertex(429, std::nullopt, body(quota + "," + retry("30s")), 100);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->kind, Kind::usage_limit);
  EXPECT_EQ(usage->resets_at, 130u);
  EXPECT_EQ(usage->until, 130u);

  EXPECT_EQ(Refusal::vertex(429, std::nullopt, body(retry("30s")), 100)->kind, Kind::rate_limit);
  // An empty list of violations is not enough to make it a usage limit.
  EXPECT_EQ(Refusal::vertex(429, std::nullopt,
                            body(R"({"@type":"type.googleapis.com/google.rpc.QuotaFailure","violations":[]})"), 100)
                ->kind,
            Kind::rate_limit);
  EXPECT_FALSE(Refusal::vertex(503, std::nullopt, body(quota), 100));
  EXPECT_FALSE(Refusal::vertex(429, std::nullopt, R"({"error":{"status":"UNAVAILABLE"}})", 100));
  EXPECT_FALSE(Refusal::vertex(429, std::nullopt, R"({"error":{}})", 100));

  const std::string envelope = R"({"error":{"status":"RESOURCE_EXHAUSTED"}})";
  // The error may come wrapped in an array, and a differing second element doesn't spoil the
  // match.
  EXPECT_TRUE(Refusal::vertex(429, std::nullopt, "[" + envelope + R"(,{"error":{"status":"OTHER"}}])", 100));
  EXPECT_FALSE(Refusal::vertex(429, std::nullopt, "[]", 100));
  EXPECT_FALSE(Refusal::vertex(429, std::nullopt, "nope", 100));
  EXPECT_FALSE(Refusal::vertex(429, std::nullopt, envelope + " x", 100));
  // A default nlohmann parse accepts repeated keys and keeps one value, so the reader has to
  // notice the repetition itself.
  EXPECT_FALSE(Refusal::vertex(429, std::nullopt, R"({"error":{"status":"RESOURCE_EXHAUSTED","status":"X"}})", 100))
      << "a listed key given twice";

  // The second argument is a delay in seconds: 100 + 120 = 220. Without it and without a retry
  // detail, the vertex fallback gives 100 + 300 = 400.
  auto after = Refusal::vertex(429, 120, envelope, 100);
  EXPECT_EQ(after->resets_at, 220u);
  auto plain = Refusal::vertex(429, std::nullopt, envelope, 100);
  EXPECT_EQ(plain->resets_at, std::nullopt);
  EXPECT_EQ(plain->until, 400u);

  // A zero delay offers no later reset, so the fallback of 300 seconds applies.
  EXPECT_EQ(Refusal::vertex(429, std::nullopt, body(retry("0.000s")), 100)->until, 400u);
  // Neither detail is a readable delay, so the argument 7 is used. In the next check the
  // unreadable detail is skipped and "2s" takes precedence over 7.
  EXPECT_EQ(Refusal::vertex(429, 7, body(retry("500ms") + "," + retry("-1s")), 100)->resets_at, 107u);
  EXPECT_EQ(Refusal::vertex(429, 7, body(retry("500ms") + "," + retry("2s")), 100)->resets_at, 102u);
  // The reset keeps the full sum, 100 + 99'999'999, while `until` stops 31 days after the
  // observation.
  auto far = Refusal::vertex(429, std::nullopt, body(retry("99999999s")), 100);
  EXPECT_EQ(far->resets_at, 100'000'099u);
  EXPECT_EQ(far->until, 100u + 2'678'400u);
  EXPECT_EQ(Refusal::vertex(429, std::nullopt, body(retry("18446744073709551615s")), 100)->resets_at, kMax);

  // A nonzero fraction rounds up, so "1.5s" gives 2 but "2.000s" stays 2. Digits are needed before
  // the point, not after it. The last number is one more than 64 bits can hold and is refused, not
  // saturated.
  struct Delay {
    const char* text;
    std::optional<std::uint64_t> seconds;
  } delays[] = {{"30s", 30},
                {"1.5s", 2},
                {"2.000s", 2},
                {"0.25s", 1},
                {"7.s", 7},
                {"", std::nullopt},
                {"500ms", std::nullopt},
                {"-1s", std::nullopt},
                {"1.2.3s", std::nullopt},
                {".5s", std::nullopt},
                {"18446744073709551616s", std::nullopt}};
  for (const auto& d : delays) EXPECT_EQ(pellumbrix_loop::capacity::retry_delay_seconds(d.text), d.seconds) << d.text;
}

TEST(RefusalTest, OpencodeErrors) {
  // Both arguments are pasted in as raw JSON, which lets a test pass a null status or a header
  // value that isn't a string.
  const auto error = [](const std::string& headers, const std::string& status = "429") {
    return Json::parse(R"({"name":"APIError","data":{"message":"m","statusCode":)" + status + R"(,"responseHeaders":)" +
                       headers + "}}");
  };
  // Header names match in any case, and 1'500 milliseconds round up to 2 seconds.
  auto ms = Refusal::opencode(error(R"({"Retry-After-Ms":"1500"})"), 100);
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->provider, Provider::opencode);
  EXPECT_EQ(ms->kind, Kind::rate_limit);
  EXPECT_EQ(ms->resets_at, 102u);
  // An unreadable millisecond header gives way to the one in seconds, whose surrounding blanks are
  // ignored.
  EXPECT_EQ(Refusal::opencode(error(R"({"retry-after-ms":"abc","retry-after":" 10 "})"), 100)->resets_at, 110u);
  // The date form isn't taken as a reset, so `until` is the fallback, 100 + 1'800 = 1'900.
  auto date = Refusal::opencode(error(R"({"retry-after":"Wed, 21 Oct 2015 07:28:00 GMT"})"), 100);
  EXPECT_EQ(date->resets_at, std::nullopt);
  EXPECT_EQ(date->until, 1'900u);
  // A bare JSON number is not read as a header value; it has to be a string.
  EXPECT_EQ(Refusal::opencode(error(R"({"retry-after":10})"), 100)->resets_at, std::nullopt);
  // The string is read as a decimal number with an exponent: 1e2 is 100, so the reset is 200.
  EXPECT_EQ(Refusal::opencode(error(R"({"retry-after":"1e2"})"), 100)->resets_at, 200u);

  EXPECT_FALSE(Refusal::opencode(Json::parse(R"({"name":"Other","data":{"statusCode":429}})"), 1));
  EXPECT_FALSE(Refusal::opencode(error("{}", "500"), 1));
  EXPECT_FALSE(Refusal::opencode(error("{}", "null"), 1));
  EXPECT_FALSE(Refusal::opencode(Json::parse(R"({"data":{"statusCode":429}})"), 1));
  EXPECT_FALSE(Refusal::opencode(Json::parse(R"({"name":"APIError"})"), 1));
  // Fields are found by position here: the name first, then the data, whose first element is the
  // status code.
  EXPECT_TRUE(Refusal::opencode(Json::parse(R"(["APIError",[429]])"), 1)) << "the array form";
}

}  // namespace refusal_tests
}  // namespace pellumbrix_loop_test
