// The start banner for each route and limit form, and the reference agent's lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellumbrix/announce.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace announce_test {

// HOME points at an empty temporary folder while the cases are parsed, so nothing in the real user
// folder can reach parse through HOME and change a default the lines below spell out.
TEST(Announce, BannerForms) {
  test_support::TempDir home;
  test_support::EnvGuard env("HOME", home.path().c_str());
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Minutes are shown whole and cut down, not rounded: 1.99 gives 1 min. Dollars get two decimals,
  // so 2.5 gives $2.50. Under --route always the strong model stands without "on a hard task",
  // which only the auto rows carry.
  const std::vector<Case> cases = {
      {{"t"}, "pellumbrix · t · gpt-6.1-sol (effort medium) · no step limit, 60 min, $1.00 · network bridge\n"},
      {{"t", "--route", "auto", "--max-steps", "40", "--max-minutes", "1.99", "--effort", "default"},
       "pellumbrix · t · gpt-6.1-sol (effort default), tests by gpt-6-sol on a hard task · up to 40 steps, 1 min, "
       "$1.00 · network bridge\n"},
      {{"t", "--route", "always", "--strong-model", "s", "--max-usd", "2.5", "--model", "m"},
       "pellumbrix · t · m (effort medium), tests by s · no step limit, 60 min, $2.50 · network bridge\n"},
      // Claude runs its alias of the default names, and other names as given.
      {{"t", "--provider", "claude", "--route", "auto"},
       "pellumbrix · t · opus (effort medium), tests by opus on a hard task · no step limit, 60 min, $1.00 · network "
       "bridge\n"},
      {{"t", "--provider", "claude", "--model", "sonnet"},
       "pellumbrix · t · sonnet (effort medium) · no step limit, 60 min, $1.00 · network bridge\n"},
  };
  for (const auto& c : cases) {
    const auto options = pellumbrix::parse(c.args);
    // A failed parse must stop here, since the next line dereferences the result.
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(pellumbrix::banner(*options, "bridge"), c.line);
  }
  auto no_time = pellumbrix::parse(std::vector<std::string>{"t"});
  // With the time limit taken out after parsing, the banner must say so in words.
  no_time->limits.max_seconds.reset();
  EXPECT_NE(pellumbrix::banner(*no_time, "none").find("no step limit, no time limit, $1.00 · network none"),
            std::string::npos);
}

TEST(Announce, ReferenceLines) {
  // 125.4 seconds is 2 * 60 + 5 with the fraction dropped, hence 02:05, and 0.1 becomes $0.10.
  const pellumbrix::tbench::Baseline baseline{3, 5, 125.4, 0.1};
  EXPECT_EQ(pellumbrix::reference_line(baseline),
            "Fable 5.1 low on this task: 3 of 5 passed, median 02:05 and $0.10 a pass\n");
  EXPECT_EQ(pellumbrix::reference_line_short(baseline),
            "Fable 5.1 low: 3 of 5 passed, median 02:05 and $0.10 a pass\n");
}

}  // namespace announce_test
