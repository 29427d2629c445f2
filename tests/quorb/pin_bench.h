#pragma once
// A pinned worktree's bench for the git runner's tests: a main checkout `app` with
// one commit and its linked worktree `task`, in a home folder of their own, and the
// runner's git with the test failing when it does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quorb/task/local.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace quorb_pin_bench {

namespace local = quorb::task::local;

inline std::string run_git(const std::filesystem::path& folder, const std::vector<std::string>& arguments) {
  auto out = local::git_out(folder, arguments);
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or("");
}

// A main checkout `app` with one commit, its linked worktree `task`, a home folder
// of its own whose ~/.gitconfig git reads, and a canary program that says it ran.
struct PinBench {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  std::filesystem::path app = dir / "app";
  std::filesystem::path task = dir / "task";
  std::filesystem::path canary_ran = dir / "canary-ran";
  std::filesystem::path canary;

  PinBench() {
    env.set("HOME", dir.path().string())
        .unset("GIT_CONFIG_GLOBAL")
        .unset("XDG_CONFIG_HOME")
        .set("GIT_CONFIG_NOSYSTEM", "1")
        .set("GIT_AUTHOR_NAME", "T")
        .set("GIT_AUTHOR_EMAIL", "t@t.invalid")
        .set("GIT_COMMITTER_NAME", "T")
        .set("GIT_COMMITTER_EMAIL", "t@t.invalid");
    canary = test_support::fake_program(dir / "bin", "canary", ": > '" + canary_ran.string() + "'\nexec /bin/cat\n");
    std::filesystem::create_directories(app);
    run_git(app, {"init", "-q", "-b", "main"});
    dir.write("app/a.txt", "a\n");
    run_git(app, {"add", "-A"});
    run_git(app, {"commit", "-q", "-m", "first"});
    run_git(app, {"worktree", "add", "-q", "-b", "work", task.string()});
  }

  std::shared_ptr<local::GitPin> pin() {
    auto taken = local::GitPin::take(task, local::git_program());
    EXPECT_TRUE(taken) << taken.error().text;
    return taken.value_or(nullptr);
  }
};

}  // namespace quorb_pin_bench
