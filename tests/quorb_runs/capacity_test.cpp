/*
 * Checks how provider refusals are read from three sources: an agent's RPC error, lines of free
 * output, and a limit already recognised elsewhere. In each case the caller names the provider and
 * passes the time, and the result is compared by kind. Nothing is stored between the tests.
 */
#include <gtest/gtest.h>

#include "quorb/runs/capacity.h"

namespace quorb_capacity_test {

namespace capacity = quorb::task::capacity;
using pellumbrix_loop::capacity::Kind;
using Provider = pellumbrix_loop::capacity::Provider;

constexpr std::uint64_t kNow = 1'800'000'000;

TEST(ProviderRefusal, FromAgentErrorAnswers) {
  auto limited = capacity::acp_refusal(Provider::devin, acp_client::wire::RpcError(429, ""), kNow);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->kind, Kind::rate_limit);
  EXPECT_FALSE(limited->resets_at);
  EXPECT_EQ(limited->provider, Provider::devin);
  EXPECT_FALSE(capacity::acp_refusal(Provider::devin, acp_client::wire::RpcError(-32000, "tool failed"), kNow));
}

TEST(ProviderRefusal, FromFreeText) {
  // The JSON line names codex and a rate limit, yet the answer is claude with a usage limit: the
  // plain sentence decides, and the provider comes from the argument.
  auto carried_elsewhere = capacity::detect(
      Provider::claude,
      "refusal: {\"provider\":\"codex\",\"kind\":\"rate_limit\",\"observed_at\":1800000000,\"until\":1800000600}\n"
      "You've hit your usage limit\n",
      kNow);
  ASSERT_TRUE(carried_elsewhere);
  EXPECT_EQ(carried_elsewhere->provider, Provider::claude);
  EXPECT_EQ(carried_elsewhere->kind, Kind::usage_limit);

  // Capitals, padding and a CRLF ending do not hide the sentence on the second line.
  auto second_line = capacity::detect(Provider::grok, "working\r\n  RATE LIMIT REACHED  \n", kNow);
  ASSERT_TRUE(second_line);
  EXPECT_EQ(second_line->kind, Kind::rate_limit);
  EXPECT_FALSE(capacity::detect(Provider::grok, "all fine\n\n", kNow));
}

TEST(ProviderRefusal, FromRecognisedLimits) {
  quorb_delegate::limit::Limit limit;
  limit.agent = "claude";
  limit.message = "rate limit reached";
  limit.kind = "five_hour";
  auto five = capacity::from_limit(Provider::claude, limit, kNow);
  EXPECT_EQ(five.kind, Kind::usage_limit);
  // Five hours of 60 minutes give 300.
  EXPECT_EQ(five.window_minutes, 300u);
  limit.kind = "monthly";
  EXPECT_FALSE(capacity::from_limit(Provider::claude, limit, kNow).window_minutes);
  // Without a kind, this limit is classed as a rate limit.
  limit.kind.reset();
  EXPECT_EQ(capacity::from_limit(Provider::claude, limit, kNow).kind, Kind::rate_limit);
  auto parsed = quorb_delegate::limit::Limit::from_message("claude", "  weekly limit  ", kNow);
  EXPECT_EQ(parsed.message, "weekly limit");
  EXPECT_EQ(capacity::from_limit(Provider::claude, parsed, kNow).kind, Kind::usage_limit);
}

}  // namespace quorb_capacity_test
