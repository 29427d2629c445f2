#pragma once
// A pinned worktree's bench for the git runner's tests: a main checkout `app` with
// one commit and its linked worktree `task`, in a home folder of their own, and the
// runner's git with the test failing when it does.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quorb/task/local.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace quorb_pin_bench {

// git's standard output in `folder` through the shared runner; the test fails when
// git does.
std::string run_git(const std::filesystem::path& folder, const std::vector<std::string>& arguments);

// Points git at `home` for the test, with no system or global configuration of
// this computer's and a fixed author and committer.
void plain_git_environment(test_support::EnvGuard& env, const std::filesystem::path& home);

// A main checkout `app` with one commit, its linked worktree `task`, a home folder
// of its own whose ~/.gitconfig git reads, and a canary program that says it ran.
struct PinBench {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  std::filesystem::path app = dir / "app";
  std::filesystem::path task = dir / "task";
  std::filesystem::path canary_ran = dir / "canary-ran";
  std::filesystem::path canary;

  PinBench();
  // The pin of `task`; null (and the test failed) when it cannot be taken.
  std::shared_ptr<quorb::task::local::GitPin> pin();
};

}  // namespace quorb_pin_bench
