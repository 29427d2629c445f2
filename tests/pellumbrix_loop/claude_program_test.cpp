// The claude program of a process: found once, before any agent runs, and started
// only while it is the file found, so a `claude` an agent plants in its own folder
// (~/.claude/local) or writes over the person's never runs outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>

#include "pellumbrix_loop/claude.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace pellumbrix_loop_test {
namespace claude_program_tests {

namespace claude = pellumbrix_loop::claude;
namespace fs = std::filesystem;

// A home folder and a search path of the test's own, so the search finds only what
// the test puts there.
struct Searched {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  fs::path home = dir / "home";

  Searched() {
    fs::create_directories(home);
    env.set("HOME", home.string()).set("PATH", (dir / "empty").string()).set("SHELL", "/bin/false");
    env.unset("CLAUDE_BIN").unset("NPM_CONFIG_PREFIX").unset("VELQUARINE_FOUND_PROGRAMS");
  }

  // A claude that leaves `marker` when it runs.
  fs::path claude_in(const fs::path& folder, const fs::path& marker) const {
    return test_support::fake_program(folder, "claude", "echo ran > '" + marker.string() + "'\nexit 0");
  }
};

bool system_claude() { return fs::exists("/usr/local/bin/claude") || fs::exists("/opt/homebrew/bin/claude"); }

TEST(ClaudeProgram, AClaudePlantedInTheAgentsFolderAfterTheFindIsNeverTakenUp) {
  if (system_claude()) GTEST_SKIP() << "a claude of this machine's own comes before the test's";
  Searched s;
  // The person's install under nvm, which the search reaches after ~/.claude/local.
  const fs::path person = s.claude_in(s.home / ".nvm/versions/node/v20.1.0/bin", s.dir / "person.ran");
  auto found = claude::program();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->path, person);

  // An agent creates ~/.claude/local/claude, which the search would now reach first.
  const fs::path planted = s.claude_in(s.home / ".claude/local", s.dir / "planted.ran");
  ASSERT_EQ(claude::locate(), planted) << "the search itself would take it";
  auto again = claude::program();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->path, person);
  auto generator = claude::ClaudeGenerator::from_env("opus", std::nullopt);
  ASSERT_TRUE(generator) << generator.error().message();
  EXPECT_EQ((*generator)->binary(), person);
}

TEST(ClaudeProgram, APersonsInstallInTheAgentsFolderWorksAndIsHeldToTheFileFound) {
  if (system_claude()) GTEST_SKIP() << "a claude of this machine's own comes before the test's";
  Searched s;
  const fs::path person = s.claude_in(s.home / ".claude/local", s.dir / "person.ran");
  auto generator = claude::ClaudeGenerator::from_env("opus", std::nullopt);
  ASSERT_TRUE(generator) << generator.error().message();
  EXPECT_EQ((*generator)->binary(), person);

  // An agent writes its own program over it: the step loop does not start it, and
  // later finds of the process refuse it, naming it.
  const fs::path marker = s.dir / "planted.ran";
  test_support::fake_program(s.home / ".claude/local", "claude", "echo ran > '" + marker.string() + "'\nexit 0");
  const std::string changed = person.string() + " changed since it was found; it was not started";
  const auto step = (*generator)->invoke("system", "prompt");
  ASSERT_FALSE(step.generated.action);
  EXPECT_EQ(step.generated.action.error(), changed);
  EXPECT_FALSE(fs::exists(marker)) << "the planted claude ran";
  auto later = claude::program();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), changed);
  ASSERT_TRUE(claude::found_program()) << "the find is still there to carry";
  EXPECT_EQ(claude::found_program()->path, person);
}

TEST(ClaudeProgram, ASearchThatFoundNothingIsNotMadeAgain) {
  if (system_claude()) GTEST_SKIP() << "a claude of this machine's own comes before the test's";
  Searched s;
  auto none = claude::program();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no claude binary: set CLAUDE_BIN, or install Claude Code and run `claude` to log in");
  s.claude_in(s.home / ".claude/local", s.dir / "planted.ran");
  EXPECT_FALSE(claude::program()) << "an agent's claude, written after the find, is not taken up";
  EXPECT_FALSE(claude::found_program());
}

TEST(ClaudeProgram, AProgramCarriedFromTheStartingProcessIsHeldToTheFileItFound) {
  Searched s;
  const fs::path named = s.claude_in(s.dir / "bin", s.dir / "person.ran");
  auto first = platform::found_program::pin(named);
  ASSERT_TRUE(first);
  const std::string carried = platform::found_program::carried(std::span(&*first, 1));
  // Between the chat side's find and this run's start, an agent wrote over it.
  s.claude_in(s.dir / "bin", s.dir / "planted.ran");
  s.env.set("CLAUDE_BIN", named.string()).set("VELQUARINE_FOUND_PROGRAMS", carried);
  auto found = claude::program();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), named.string() + " changed since it was found; it was not started");
}

}  // namespace claude_program_tests
}  // namespace pellumbrix_loop_test
