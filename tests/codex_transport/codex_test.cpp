// The pieces of the Codex login and its usage-limit refusals that the capacity
// book relies on.
#include <gtest/gtest.h>

#include <string>

#include "codex_transport/codex.h"
#include "codex_transport/transport.h"
#include "platform/base64.h"
#include "support/temp_dir.h"

namespace codex_transport_test {
namespace codex_tests {

using codex_transport::codex::Login;
using codex_transport::codex::LoginError;
using codex_transport::codex::UsageLimit;

TEST(UsageLimitTest, ReadsOnlyUsageLimitBodies) {
  // Spaces around the body and the unknown key "x" are accepted, and a null field counts as
  // absent.
  auto limit = UsageLimit::parse(
      429, R"(  {"error":{"type":"usage_limit_reached","resets_at":10,"resets_in_seconds":null,"plan_type":"pro","limit_window_minutes":300,"x":1}} )");
  ASSERT_TRUE(limit);
  EXPECT_EQ(*limit, (UsageLimit{10, std::nullopt, "pro", 300}));
  // The type may also be an object whose single key is the name. No other field is given, so the
  // result equals an empty `UsageLimit`.
  EXPECT_EQ(*UsageLimit::parse(429, R"({"error":{"type":{"usage_limit_reached":null}}})"), UsageLimit{});
  // The array form takes the fields by position: type, reset time, seconds until reset, plan,
  // window.
  EXPECT_EQ(*UsageLimit::parse(429, R"({"error":["usage_limit_reached",1,2,"p",4]})"), (UsageLimit{1, 2, "p", 4}));
  // From here on each body breaks one condition: a status other than 429, another error type, text
  // after the JSON, a type that is a number, and a repeated key.
  EXPECT_FALSE(UsageLimit::parse(503, R"({"error":{"type":"usage_limit_reached"}})"));
  EXPECT_FALSE(UsageLimit::parse(429, R"({"error":{"type":"rate_limit_exceeded"}})"));
  EXPECT_FALSE(UsageLimit::parse(429, R"({"error":{"type":"usage_limit_reached"}} more)"));
  EXPECT_FALSE(UsageLimit::parse(429, R"({"error":{"type":5}})"));
  EXPECT_FALSE(UsageLimit::parse(429, R"({"error":{"type":"usage_limit_reached","type":"usage_limit_reached"}})"));
  // A plan name containing a space is dropped, but the limit itself is still recognised.
  EXPECT_EQ(UsageLimit::parse(429, R"({"error":{"type":"usage_limit_reached","plan_type":"a b","resets_at":3}})")
                ->plan_type,
            std::nullopt);
}

TEST(LoginTest, ModesFieldsAndExpiry) {
  // Builds a token of three dotted parts in which only the middle one is encoded. "h" and "s" are
  // mere fillers, so the expiry is read without decoding the header or checking the signature.
  const auto token = [](const std::string& payload) {
    return "h." + platform::base64::encode_url(payload) + ".s";
  };
  struct Case {
    std::string text;
    std::optional<LoginError> error;
  } cases[] = {
      {R"({"auth_mode":"apikey"})", LoginError::mode("apikey")},
      {R"({"auth_mode":"ChatGPT","tokens":{"access_token":"","account_id":"b"}})", LoginError::field("access token")},
      {R"({"tokens":{"access_token":"a"}})", LoginError::field("account ID")},
      {R"({})", LoginError::field("access token")},
      {R"({"auth_mode":null,"tokens":{"access_token":"a","account_id":"b"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto login = Login::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(login) << c.text;
      EXPECT_EQ(login.error(), *c.error) << c.text;
    } else {
      EXPECT_TRUE(login) << c.text;
    }
  }
  EXPECT_EQ(Login::parse(R"({"tokens":{"access_token":")" + token(R"({"exp":1700000000})") +
                         R"(","account_id":"b"}})")
                ->expires_at,
            1'700'000'000u);
  // A token without dots is still a usable login; just its expiry is unknown.
  EXPECT_EQ(Login::parse(R"({"tokens":{"access_token":"no-dots","account_id":"b"}})")->expires_at, std::nullopt);
  EXPECT_EQ(LoginError::mode("apikey").display(), "the Codex login uses apikey, not a ChatGPT sign-in");

  test_support::TempDir dir;
  EXPECT_EQ(Login::load(dir / "auth.json").error().display(),
            "no Codex login at " + (dir / "auth.json").string() + "; sign in with Codex first");
  dir.write("auth.json", "{");
  EXPECT_EQ(Login::load(dir / "auth.json").error().kind(), LoginError::Kind::Unreadable);
  // The expiry of 1 is long past. `parse` only reads the time, as with 1700000000 above, while
  // `load` compares it with the clock and reports 0, not a negative number.
  dir.write("auth.json", R"({"tokens":{"access_token":")" + token(R"({"exp":1})") + R"(","account_id":"b"}})");
  EXPECT_EQ(Login::load(dir / "auth.json").error(), LoginError::expiring(0));
}

TEST(TransportErrorTest, UsageLimitsAreNotTransient) {
  using codex_transport::transport::TransportError;
  // The same status 429 gives both answers: with a usage-limit body it is not transient, with any
  // other text it is. The body decides, so it must be passed along with the status.
  EXPECT_FALSE(TransportError::status(429, R"({"error":{"type":"usage_limit_reached"}})").transient());
  EXPECT_TRUE(TransportError::status(429, "slow down").transient());
  EXPECT_TRUE(TransportError::status(503, "").transient());
  EXPECT_FALSE(TransportError::status(400, "").transient());
  EXPECT_EQ(TransportError::status(429, "x").display(), "the provider returned HTTP 429: x");
}

}  // namespace codex_tests
}  // namespace codex_transport_test
