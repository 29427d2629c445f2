// Worktree retirement over real local records: the seams the local runner plugs
// into retirement, and the lock and restore of its session answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/locked_file.h"
#include "quorb/runs/host_resources.h"
#include "quorb/runs/runner.h"
#include "quorb/task/store.h"
#include "quorb/task/targets.h"
#include "quorb_boundary/source.h"
#include "support/env.h"
#include "support/sandbox_probe.h"
#include "support/task_submit.h"
#include "support/temp_dir.h"

namespace quorb_runs_retire_test {
namespace {

namespace fs = std::filesystem;
namespace local = quorb::task::local;
using Kind = quorb::task::retire::Outcome::Kind;

// The worktree hooks run inside the run's sandbox, started through the entry of the
// front the build made.
[[maybe_unused]] const bool runs_retire_wall_entry = (quorb_boundary::source::use_entry(PELLUMBRIX_FRONT), true);

// The assertion returns from this helper alone, so a caller carries on after a failed command; the
// message shows which one it was.
void runs_retire_sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
// Builds the text without running it, so that several git calls can be joined with && into one
// shell command that stops at the first failure. The folder goes in unquoted and must hold no
// spaces.
std::string runs_retire_git(const fs::path& folder, const std::string& args) {
  return "git -C " + folder.string() + " " + args;
}

// A checkout pushed to a bare remote with worktree hooks, a pushed linked worktree,
// a cancelled task "t1" and its local record naming both.
struct RunsRetireFixture : ::testing::Test {
  test_support::TempDir dir;
  // Declared after dir because members are built in order and HOME points into that folder. Git
  // then finds no personal configuration there.
  test_support::EnvGuard env{"HOME", dir.path().c_str()};
  fs::path repo = dir / "repo";
  fs::path wt = dir / "wt";
  fs::path store = dir / "store";

  void SetUp() override {
    env.set("VELQUARINE_SETTINGS", (dir / "none.json").c_str());
    // With an empty HOME, git has no identity to commit with, so author and committer come from
    // the environment.
    env.set("GIT_AUTHOR_NAME", "t").set("GIT_AUTHOR_EMAIL", "t@example.invalid");
    env.set("GIT_COMMITTER_NAME", "t").set("GIT_COMMITTER_EMAIL", "t@example.invalid");
    const fs::path remote = dir / "remote.git";
    runs_retire_sh("git init -q --bare -b main " + remote.string());
    runs_retire_sh("git clone -q " + remote.string() + " " + repo.string() + " 2>/dev/null");
    // Written before the first commit, so the linked worktree checks the hooks file out too. The
    // setup hook leaves restored.txt as a trace that it ran; the teardown does nothing and
    // succeeds.
    dir.write("repo/.velquarine/worktree.json", R"({"setup":"echo set up > restored.txt","teardown":"true"})");
    runs_retire_sh(runs_retire_git(repo, "add -A") + " && " + runs_retire_git(repo, "commit -qm first") + " && " +
                   runs_retire_git(repo, "push -q origin HEAD:main 2>/dev/null"));
    runs_retire_sh(runs_retire_git(repo, "worktree add -q -b task " + wt.string()) + " && " +
                   runs_retire_git(wt, "push -q origin task 2>/dev/null"));
    quorb::task::Command command = test_support::submit_command(
        "t1", {.workspace = repo.string(), .title = "Fix the form", .prompt = "Make the button send the form."});
    ASSERT_TRUE(local::Local::apply(store, command));
    command.command_id = "cancel-t1";
    // The submit has already moved the store on, so the cancel must carry the revision now held
    // there. The command is reused under a new id, as a second command on the same task.
    command.expected_revision = quorb::task::Store::open(store)->show("t1")->revision;
    command.action.value = quorb::task::Action::Cancel{.reason = "done"};
    ASSERT_TRUE(local::Local::apply(store, command));
    local::Record rec;
    rec.task = "t1";
    rec.project = rec.checkout = repo.string();
    rec.worktree = wt.string();
    rec.base = "main";
    // Five matches no real hook run here, so a later count shows whether the value was kept or
    // replaced: it stays 5 through retirement and becomes 1 on restore.
    rec.hooks = quorb::task::worktree_hooks::Ran{.commands = 5};
    ASSERT_TRUE(local::save(store, rec));
  }
};

TEST_F(RunsRetireFixture, RetiresAndRestoresThroughTheLocalRecord) {
  REQUIRE_SANDBOX();
  const auto outcome = local::retire_worktree(store, "t1");
  ASSERT_EQ(outcome.kind, Kind::Retired) << outcome.reason;
  EXPECT_FALSE(fs::exists(wt));
  auto rec = local::record(store, "t1");
  ASSERT_TRUE(rec && rec->archived);
  EXPECT_EQ(rec->archived->branch, std::optional<std::string>("task"));
  EXPECT_EQ(rec->hooks->commands, 5u) << "kept while retired";
  // The record is already archived, so a second retirement finds nothing to do instead of failing.
  EXPECT_EQ(local::retire_worktree(store, "t1").kind, Kind::NothingToRetire);

  // The local runner's lock is the retirement lock; its restore runs the setup hooks.
  auto runner = local::Local::here(store);
  auto held = runner.retire_lock(store, "t1");
  ASSERT_TRUE(held) << held.error().message();
  // A second, separate open of the same lock file stands in for another holder.
  auto other = platform::locked_file::open_shared_file(store / "local" / "t1.worktree.lock");
  ASSERT_TRUE(other);
  // The fallback is the value that fails the check, so an error from try_lock cannot pass as "held
  // by someone else". The later check, after the release, uses false for the same reason.
  EXPECT_EQ(platform::locked_file::try_lock(other->get()).value_or(true), false);
  // Restoring changes rec in place: the checks below read the cleared archive and the new hook
  // count from it, then compare the hooks with the stored record.
  ASSERT_TRUE(runner.retire_restore(store, *rec));
  held->reset();
  EXPECT_EQ(platform::locked_file::try_lock(other->get()).value_or(false), true);
  EXPECT_FALSE(rec->archived);
  EXPECT_EQ(rec->hooks->commands, 1u);
  EXPECT_EQ(test_support::read_text(wt / "restored.txt"), "set up\n");
  EXPECT_EQ(local::record(store, "t1")->hooks, rec->hooks) << "saved";
}

TEST(HostSettings, SlotSizesComeFromTheSettingsLoader) {
  test_support::TempDir dir;
  test_support::EnvGuard env{"VELQUARINE_SETTINGS", (dir / "settings.json").c_str()};
  // Both variables are cleared so that the sizes can come from the settings file alone.
  env.unset("VELQUARINE_SLOT_CAP_GB").unset("VELQUARINE_SLOT_FREE_GB");
  // Installed before the file exists; the sizes are picked up when from_env runs, and a rewritten
  // file changes the next answer.
  local::use_host_settings();
  dir.write("settings.json", R"({"schema":"velquarine.settings.v1","quorb":{"slot_cap_gb":7,"slot_free_gb":2}})");
  auto policy = quorb::task::targets::Policy::from_env();
  ASSERT_TRUE(policy) << policy.error().message();
  // Gigabytes are decimal here: 7 becomes 7 × 1,000,000,000 bytes, not 7 × 2^30.
  EXPECT_EQ(policy->cap_bytes, 7'000'000'000u);
  EXPECT_EQ(policy->free_bytes, 2'000'000'000u);
  // Settings that do not load give no sizes: the defaults hold.
  dir.write("settings.json", R"({"schema":"velquarine.settings.v1","quorb":{"slot_cap_gb":7,"placement":[]}})");
  policy = quorb::task::targets::Policy::from_env();
  ASSERT_TRUE(policy) << policy.error().message();
  // slot_cap_gb is still 7 in the file, but the array given for placement makes the whole file
  // fail to load, so even the well-formed size is dropped.
  EXPECT_EQ(policy->cap_bytes, 25'000'000'000u);
  // The loader is installed for the process, not for this test, so it is emptied again before
  // other tests run.
  quorb::task::targets::use_settings({});
}

}  // namespace
}  // namespace quorb_runs_retire_test
