/*
 * Checks how environment values are cleaned, how a door is built from a key lookup, and which
 * retry settings the settings step puts into a config. The tests that change environment variables
 * do so through an EnvGuard, and the path test points HOME at a temporary directory.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "orwick/config.h"
#include "orwick/retry.h"
#include "quorb/delegate_door.h"
#include "quorb_delegate/credentials.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace quorb_delegate_door_test {

namespace dd = quorb::delegate_door;

TEST(DelegateDoorTest, EnvValueTrimsAndTreatsBlankAsUnset) {
  test_support::EnvGuard env;
  env.set("QUORB_TEST_VALUE", "  \t ");
  EXPECT_FALSE(dd::env_value("QUORB_TEST_VALUE"));
  env.set("QUORB_TEST_VALUE", " wss://relay.test \n");
  EXPECT_EQ(dd::env_value("QUORB_TEST_VALUE"), "wss://relay.test");
  env.unset("QUORB_TEST_VALUE");
  EXPECT_FALSE(dd::env_value("QUORB_TEST_VALUE"));
}

TEST(DelegateDoorTest, RouteFromTheUserFolderAndTheReader) {
  test_support::TempDir home;
  test_support::EnvGuard env;
  // std::less<> lets find take the string_view directly, without building a string for each
  // lookup.
  const std::map<std::string, std::string, std::less<>> settings = {{"VANTELBY_API_KEY", "k-123"}};
  const orwick_hosted::Lookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto found = settings.find(name);
    if (found == settings.end()) return std::nullopt;
    return found->second;
  };
  // HOME has to be set before velquarine_dir() is called, because the expected path lies under the
  // temporary home.
  env.set("HOME", home.path().string());
  EXPECT_EQ(quorb_delegate::credentials::velquarine_dir(), home.path() / ".velquarine");
  auto door = dd::orwick_from(lookup);
  ASSERT_TRUE(door) << door.error().message();
  EXPECT_TRUE(door->description.starts_with("orwick-1.13.0 through ")) << door->description;
}

TEST(DelegateDoorTest, SettingsStepGivesTheDefaultRetriesAMinuteInAll) {
  orwick::retry::RetryPolicy tight;
  // The caller's own retry count must give way to the default one, while the model and the timeout
  // set beside it come through unchanged.
  tight.max_retries = 9;
  orwick::config::Config given;
  given.default_model("m-7").timeout(orwick::duration::Duration::from_secs(3)).retry(tight);
  const auto stepped = quorb_delegate::credentials::settings_step()(given);
  ASSERT_TRUE(stepped.retry());
  EXPECT_EQ(stepped.retry()->max_retries, orwick::retry::RetryPolicy{}.max_retries);
  ASSERT_TRUE(stepped.retry()->budget);
  EXPECT_EQ(*stepped.retry()->budget, orwick::duration::Duration::from_secs(60));
  EXPECT_EQ(stepped.default_model(), "m-7");
  EXPECT_EQ(stepped.timeout(), orwick::duration::Duration::from_secs(3));
}

}  // namespace quorb_delegate_door_test
