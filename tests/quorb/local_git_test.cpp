#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorb/task/local.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace quorb_local_git_test {

namespace local = quorb::task::local;

std::string run_git(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
  auto out = local::git_out(folder, arguments);
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or("");
}

struct GitFixture : ::testing::Test {
  test_support::TempDir dir;
  std::filesystem::path app = dir / "w/app";
  void SetUp() override {
    std::filesystem::create_directories(app);
    run_git(app, {"init", "-q"});
    std::filesystem::create_directories(dir / "w/origin.git");
    run_git(dir / "w/origin.git", {"init", "-q", "--bare"});
  }
};

TEST_F(GitFixture, RelativeRemotesResolveFromTheMainCheckout) {
  run_git(app, {"remote", "add", "origin", "../origin.git"});
  run_git(app, {"remote", "set-url", "--push", "origin", "../origin.git"});
  run_git(app, {"remote", "add", "web", "https://example.invalid/x.git"});
  run_git(app, {"remote", "add", "scp", "host:path/x.git"});
  run_git(app, {"remote", "add", "sub", "dir/sub:name"});
  const auto origin = std::filesystem::canonical(dir / "w/origin.git");
  const local::Overrides expected = {
      {"url." + origin.string() + ".insteadOf", "../origin.git"},
      {"url." + (std::filesystem::canonical(app) / "dir/sub:name").string() + ".insteadOf", "dir/sub:name"}};
  auto sorted = expected;
  std::ranges::sort(sorted);
  EXPECT_EQ(local::read_remote_overrides(app), sorted);

  // From a linked worktree the same main checkout is used.
  run_git(app, {"-c", "user.name=t", "-c", "user.email=t@t.invalid", "commit", "-q", "--allow-empty", "-m", "x"});
  run_git(app, {"worktree", "add", "-q", (dir / "w/linked").string()});
  EXPECT_EQ(local::read_remote_overrides(dir / "w/linked"), sorted);

  // (The main checkout's own list was cached empty by the first `remote` command above.)
  const auto env = local::remote_override_environment(dir / "w/linked");
  ASSERT_EQ(env.size(), 5u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"GIT_CONFIG_COUNT", "2"}));
  EXPECT_EQ(env[1].first, "GIT_CONFIG_KEY_0");
  // Numbered after entries already there, the count covering them too.
  const auto after = local::remote_override_environment(dir / "w/linked", 3);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0], (std::pair<std::string, std::string>{"GIT_CONFIG_COUNT", "5"}));
  EXPECT_EQ(after[1].first, "GIT_CONFIG_KEY_3");
  EXPECT_EQ(after[4].first, "GIT_CONFIG_VALUE_4");
  // A fetch through the override reaches the sibling repository from anywhere.
  EXPECT_TRUE(local::git_out(dir / "w/linked", {"fetch", "-q", "origin"}));
}

TEST_F(GitFixture, BareAndRemoteFreeRepositories) {
  EXPECT_TRUE(local::remote_override_environment(app).empty());
  run_git(dir / "w/origin.git", {"remote", "add", "up", "../up.git"});
  EXPECT_EQ(local::read_remote_overrides(dir / "w/origin.git"),
            (local::Overrides{
                {"url." + (std::filesystem::canonical(dir / "w/origin.git") / "../up.git").string() + ".insteadOf",
                 "../up.git"}}));
}

TEST(GitRunner, ArgumentsErrorsAndOutput) {
  test_support::TempDir dir;
  auto fake = test_support::fake_program(
      dir.path(), "git",
      "printf '%s\\n' \"$@\" >> \"$0.args\"\necho \"prompt=$GIT_TERMINAL_PROMPT gcm=$GCM_INTERACTIVE\" >> \"$0.args\"\n"
      "case \"$3\" in config) echo 'remote.o.url ../o.git'; exit 0;; rev-parse) echo /w/app/.git; exit 0;;\n"
      "  bad) echo '   ' >&2; exit 1;; esac\necho out\n");
  local::use_git_program(fake);
  EXPECT_EQ(local::git_out(dir.path(), {"status", "--porcelain"}).value(), "out\n");
  EXPECT_EQ(local::git_out(dir.path(), {"bad"}).error().kind(), quorb::task::FailureKind::Refused);
  EXPECT_EQ(local::git_out(dir.path(), {"bad"}).error().message(), "");
  EXPECT_EQ(local::git_out(dir.path(), {"fetch", "origin"}).value(), "out\n");
  const std::string args = test_support::read_text(fake.string() + ".args");
  EXPECT_NE(args.find("-C\n" + dir.path().string() + "\nstatus\n--porcelain\nprompt=0 gcm=never\n"), std::string::npos);
  EXPECT_NE(args.find("-c\nurl./w/app/../o.git.insteadOf=../o.git\nfetch\norigin\n"), std::string::npos) << args;
  local::use_git_program(dir / "missing-git");
  EXPECT_EQ(local::git_out(dir.path(), {"status"}).error().kind(), quorb::task::FailureKind::Unavailable);
  EXPECT_EQ(local::git_out(dir.path(), {"status"}).error().message(), "cannot run git");
}

}  // namespace quorb_local_git_test
