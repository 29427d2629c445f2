/*
 * Builds on disk the repository that the tests run git against. The constructor sets the git
 * environment first, then makes the canary program, then the main checkout with its first commit
 * and the linked worktree. A failing git command or pin is recorded as a non-fatal failure, so the
 * setup runs on and callers get an empty string or a null pin.
 */
#include "pin_bench.h"

#include <gtest/gtest.h>

#include "support/fake_program.h"

namespace quorb_pin_bench {

namespace local = quorb::task::local;

std::string run_git(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
  auto out = local::git_out(folder, arguments);
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or("");
}

void plain_git_environment(test_support::EnvGuard& env, const std::filesystem::path& home) {
  env.set("HOME", home.string())
      .unset("GIT_CONFIG_GLOBAL")
      .unset("XDG_CONFIG_HOME")
      .set("GIT_AUTHOR_NAME", "T")
      .set("GIT_AUTHOR_EMAIL", "t@t.invalid")
      .set("GIT_COMMITTER_NAME", "T")
      .set("GIT_COMMITTER_EMAIL", "t@t.invalid");
}

PinBench::PinBench() {
  plain_git_environment(env, dir.path());
  canary = test_support::fake_program(dir / "bin", "canary", ": > '" + canary_ran.string() + "'\nexec /bin/cat\n");
  std::filesystem::create_directories(app);
  run_git(app, {"init", "-q", "-b", "main"});
  dir.write("app/a.txt", "a\n");
  run_git(app, {"add", "-A"});
  run_git(app, {"commit", "-q", "-m", "first"});
  // Comes after the commit, which gives the new branch its starting point.
  run_git(app, {"worktree", "add", "-q", "-b", "work", task.string()});
}

std::shared_ptr<local::GitPin> PinBench::pin() {
  auto taken = local::GitPin::take(task, local::git_program());
  EXPECT_TRUE(taken) << taken.error().text;
  return taken.value_or(nullptr);
}

}  // namespace quorb_pin_bench
