#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "secret_screen/secret_screen.h"
#include "support/env.h"

namespace {

TEST(ScreenInherited, DropsInheritedCredentialsExceptTheKeptOnes) {
  test_support::EnvGuard env;
  env.set("SCREEN_TEST_API_KEY", "a").set("GITHUB_TOKEN", "b").set("ANTHROPIC_API_KEY", "c");
  env.set("CLAUDE_CODE_OAUTH_TOKEN", "d").set("SCREEN_TEST_PLAIN", "e").set("EXACT_TOKEN", "f");
  platform::process::Command command("/bin/true");
  command.inherit_env();
  constexpr std::array<std::string_view, 3> keep = {"ANTHROPIC_*", "CLAUDE_*", "EXACT_TOKEN"};
  secret_screen::screen_inherited(command, keep);
  // A caller's own variable set afterwards is not screened.
  command.env("OWN_TOKEN", "g");
  struct Case {
    std::string name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"SCREEN_TEST_API_KEY", std::nullopt},
      {"GITHUB_TOKEN", std::nullopt},
      {"ANTHROPIC_API_KEY", "c"},
      {"CLAUDE_CODE_OAUTH_TOKEN", "d"},
      {"SCREEN_TEST_PLAIN", "e"},
      {"EXACT_TOKEN", "f"},
      {"OWN_TOKEN", "g"},
  };
  for (const auto& c : cases) EXPECT_EQ(command.env_value(c.name), c.value) << c.name;
}

TEST(ScreenInherited, WithoutAKeepListEveryCredentialGoes) {
  test_support::EnvGuard env("ANTHROPIC_API_KEY", "c");
  platform::process::Command command("/bin/true");
  command.inherit_env();
  secret_screen::screen_inherited(command);
  EXPECT_EQ(command.env_value("ANTHROPIC_API_KEY"), std::nullopt);
}

}  // namespace
