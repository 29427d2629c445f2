/*
 * Builds a bare remote, a checkout, a linked worktree and a task store in a temporary folder, then
 * checks when a task's worktree is removed, when it is kept and how it comes back. The git side is
 * real, run through the shell, while the local record lives in a map that the code under test
 * reads and writes through two callbacks. Each test moves one bench through a series of states, so
 * its steps build on each other and cannot be reordered freely. The issue flow and the publish
 * ledger are written straight into the store's local folder as files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "platform/text.h"
#include "quorb/task/issue_run.h"
#include "quorb/task/publish.h"
#include "quorb/task/retire.h"
#include "quorb/task/store.h"
#include "store_support.h"
#include "support/env.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"

namespace quorb_retire_test {
namespace {

namespace fs = std::filesystem;
namespace retire = quorb::task::retire;
namespace ss = quorb::task::store_support;
using Kind = retire::Outcome::Kind;

void retire_sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A checkout pushed to a bare remote, with worktree hooks; a linked worktree on
// branch "task" pushed too; a task store with task "t1"; the local record kept here.
struct RetireBench {
  // Declared first because the paths below are computed from it, and members are initialized in
  // the order of their declaration.
  test_support::TempDir dir;
  test_support::EnvGuard env;
  fs::path remote = dir / "remote.git";
  fs::path repo = dir / "repo";
  fs::path wt = dir / "wt";
  fs::path store = dir / "state" / "store";
  std::map<std::string, retire::LocalRecord> records;
  retire::Seams seams;

  RetireBench() {
    // Git looks for the user's configuration under HOME, so pointing it at the temporary folder
    // keeps a developer's own .gitconfig out of the test. The commits then need the identity set
    // in the next lines.
    env.set("HOME", dir.path().string());
    env.set("GIT_AUTHOR_NAME", "t").set("GIT_AUTHOR_EMAIL", "t@example.invalid");
    env.set("GIT_COMMITTER_NAME", "t").set("GIT_COMMITTER_EMAIL", "t@example.invalid");
    retire_sh("git init -q --bare -b main " + remote.string());
    retire_sh("git clone -q " + remote.string() + " " + repo.string() + " 2>/dev/null");
    // Written before the first commit and committed with it, so the linked worktree made from that
    // commit holds the hooks file too.
    dir.write("repo/.velquarine/worktree.json",
              R"({"setup":"echo set up > restored.txt","teardown":"echo torn down"})");
    retire_sh(git(repo, "add -A") + " && " + git(repo, "commit -qm first") + " && " +
              git(repo, "push -q origin HEAD:main 2>/dev/null"));
    retire_sh(git(repo, "worktree add -q -b task " + wt.string()));
    // Puts the branch on the remote, so the worktree starts with no unpushed commits; a test that
    // wants some has to add them.
    retire_sh(git(wt, "push -q origin task 2>/dev/null"));
    fs::create_directories(store);
    // create_directories leaves the mode to the umask; this sets it to exactly 0700 before the
    // store is opened.
    fs::permissions(store, fs::perms::owner_all);
    auto opened = quorb::task::Store::open(store);
    EXPECT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->apply(ss::submit_bytes("t1", "submit-t1", repo.string())));
    records["t1"] = retire::LocalRecord{"t1", repo, wt, std::nullopt, std::nullopt};
    // Both callbacks capture `this`, so a bench must stay where it was built: in a copied or moved
    // one they would still use the old object's map.
    seams.record = [this](const fs::path&, std::string_view task) -> std::optional<retire::LocalRecord> {
      auto found = records.find(std::string(task));
      if (found == records.end()) return std::nullopt;
      return found->second;
    };
    seams.save = [this](const fs::path&,
                        const retire::LocalRecord& record) -> std::expected<void, quorb::task::Failure> {
      // Replaces the whole record, which is how a test sees the archived note after a retire.
      records[record.task] = record;
      return {};
    };
  }
  static std::string git(const fs::path& folder, const std::string& args) {
    return "git -C " + folder.string() + " " + args;
  }
  // The issue flow's record of t1, finished or not.
  void flow(bool finished) {
    quorb::task::issue_run::Flow flow;
    flow.task = "t1";
    flow.link.repository = "o/r";
    flow.link.number = 7;
    flow.link.url = "https://example.invalid/o/r/issues/7";
    flow.link.title = "Fix it";
    // The outcome is "working" whether the flow is finished or not, so the `finished` flag is the
    // one thing that differs between the two files.
    flow.link.outcome = "working";
    flow.finished = finished;
    dir.write("state/store/local/t1.issue.json", platform::json::pretty(flow.to_json()));
  }
  // A publish ledger of t1 whose one publication is in `state` at `commit`.
  void published(std::string_view state, const std::string& commit) {
    quorb_access::review::Publication entry;
    entry.operation = "push";
    entry.task = "t1";
    entry.base = "main";
    // emplace returns the stored value, so both commit fields get the same id in one line.
    entry.head_commit = entry.commit.emplace(commit);
    entry.head = "task";
    auto value = entry.to_json();
    // Overwrites the serialized state with plain text, so a test can choose the state by its name
    // in the file.
    value["state"] = state;
    nlohmann::ordered_json ledger{{"schema", "velquarine.quorb.publish.v1"}, {"task", "t1"}, {"publications", {value}}};
    dir.write("state/store/local/t1.publish.json", ledger.dump());
  }
  void cancel() {
    auto opened = quorb::task::Store::open(store);
    ASSERT_TRUE(opened);
    // Cancels at the revision the store shows now, which fits whatever was applied to the task
    // before.
    ASSERT_TRUE(opened->apply(ss::cancel_bytes("t1", "cancel-t1", opened->show("t1")->revision)));
  }
};

// Lifts the obstacles one at a time: the queued task is still active, and so is the cancelled one
// while its issue flow is unfinished. Retiring succeeds once both are over.
TEST(Retire, RetiresAFinishedTasksWorktreeAndRestoresItWithItsHooks) {
  REQUIRE_SANDBOX();
  RetireBench bench;
  EXPECT_EQ(retire::retire(bench.store, "t1", bench.seams).kind, Kind::StillActive);
  bench.cancel();
  bench.flow(false);
  EXPECT_EQ(retire::retire(bench.store, "t1", bench.seams).kind, Kind::StillActive);
  bench.flow(true);
  // Read before retiring, because the worktree folder is gone afterwards.
  const std::string head = *retire::git_head(bench.wt);
  const auto outcome = retire::retire(bench.store, "t1", bench.seams);
  ASSERT_EQ(outcome.kind, Kind::Retired) << outcome.reason;
  EXPECT_FALSE(fs::exists(bench.wt));
  EXPECT_NE(test_support::read_text(bench.store / "hooks" / "t1.teardown.log").find("$ echo torn down\ntorn down\n"),
            std::string::npos);
  // A copy of the saved record. restore() changes the record it is given, so the checks below look
  // at this copy.
  auto record = bench.records["t1"];
  ASSERT_TRUE(record.archived);
  EXPECT_EQ(record.archived->commit, head);
  EXPECT_EQ(record.archived->branch, std::optional<std::string>("task"));
  EXPECT_GT(record.archived->removed_at, 1'600'000'000u);
  // A present-day time in milliseconds is about 1.7 trillion, far above this bound of 100 billion,
  // while the same time in seconds is about 1.7 billion and passes both checks.
  EXPECT_LT(record.archived->removed_at, 100'000'000'000u) << "seconds, not milliseconds";
  EXPECT_EQ(retire::retire(bench.store, "t1", bench.seams).kind, Kind::NothingToRetire);
  EXPECT_TRUE(fs::exists(bench.store / "local" / "t1.worktree.lock"));

  // Held until the test ends, so both restores run under the task's worktree lock. The retire
  // calls all come before it.
  auto held = retire::lock(bench.store, "t1");
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(retire::restore(bench.store, record, bench.seams));
  EXPECT_FALSE(record.archived);
  ASSERT_TRUE(record.hooks);
  EXPECT_EQ(record.hooks->commands, 1u);
  // This file comes from the setup hook alone; it is neither committed nor made by the plain `git
  // worktree add` of the bench.
  EXPECT_EQ(test_support::read_text(bench.wt / "restored.txt"), "set up\n");
  EXPECT_EQ(*retire::git_head(bench.wt), head);
  // Restoring a present worktree only clears the note.
  record.archived = retire::Archived{head, std::nullopt, 1};
  // Cleared so that the check below can tell whether the setup hook ran again: with the worktree
  // in place it must stay unset.
  record.hooks.reset();
  ASSERT_TRUE(retire::restore(bench.store, record, bench.seams));
  EXPECT_FALSE(record.archived);
  EXPECT_FALSE(record.hooks);
}

// Here the task is cancelled and has no issue flow, so what keeps the worktree is its own state.
// Each obstacle is checked by its reason and then lifted before the next one is set up.
TEST(Retire, KeepsWhatIsNotSafe) {
  REQUIRE_SANDBOX();
  RetireBench bench;
  bench.cancel();
  EXPECT_EQ(retire::retire(bench.store, "none", bench.seams).kind, Kind::NothingToRetire);
  bench.records["t1"].worktree = bench.repo;
  auto own = retire::retire(bench.store, "t1", bench.seams);
  EXPECT_EQ(own.kind, Kind::Kept);
  EXPECT_EQ(own.reason, "it is the checkout itself");
  // Named through a link, the checkout is still the checkout.
  std::filesystem::create_directory_symlink(bench.repo, bench.repo.parent_path() / "repo-link");
  bench.records["t1"].worktree = bench.repo.parent_path() / "repo-link";
  EXPECT_EQ(retire::retire(bench.store, "t1", bench.seams).reason, "it is the checkout itself");
  bench.records["t1"].worktree = bench.wt;
  // An empty commit leaves the files unchanged, so the missing push is the one reason to keep the
  // worktree.
  retire_sh(RetireBench::git(bench.wt, "commit -q --allow-empty -m local"));
  auto local = retire::retire(bench.store, "t1", bench.seams);
  EXPECT_EQ(local.kind, Kind::Kept);
  EXPECT_EQ(local.reason, "commits not on any remote");
  retire_sh(RetireBench::git(bench.wt, "push -q origin HEAD:task 2>/dev/null"));
  // Changes left uncommitted in the worktree, but published as a commit of their own.
  bench.dir.write("wt/change.txt", "published work\n");
  // Commits the change and pushes it to a separate remote branch, so the remote holds this content
  // under its own commit id.
  retire_sh(RetireBench::git(bench.wt, "add change.txt") + " && " + RetireBench::git(bench.wt, "commit -qm wip") +
            " && " + RetireBench::git(bench.wt, "push -q origin HEAD:refs/heads/wip 2>/dev/null"));
  const std::string wip = *retire::git_head(bench.wt);
  // A soft reset takes the branch back one commit and leaves the change staged. HEAD is on the
  // remote again, and the uncommitted change is what remains.
  retire_sh(RetireBench::git(bench.wt, "reset -q --soft HEAD~1"));
  auto uncommitted = retire::retire(bench.store, "t1", bench.seams);
  EXPECT_EQ(uncommitted.kind, Kind::Kept);
  EXPECT_EQ(uncommitted.reason, "uncommitted changes");
  // Only a publication that was published or pushed names a kept commit.
  bench.published("uncertain", wip);
  // The ledger names the right commit but its state is "uncertain", so the worktree stays. The
  // next step changes nothing but that state.
  EXPECT_EQ(retire::retire(bench.store, "t1", bench.seams).kind, Kind::Kept);
  bench.published("pushed", wip);
  const auto retired = retire::retire(bench.store, "t1", bench.seams);
  EXPECT_EQ(retired.kind, Kind::Retired) << retired.reason;
  fs::remove_all(bench.wt);
  // Without the archived note the record again claims a worktree, but its folder is missing, and
  // that too counts as nothing to retire.
  bench.records["t1"].archived.reset();
  EXPECT_EQ(retire::retire(bench.store, "t1", bench.seams).kind, Kind::NothingToRetire);
}

}  // namespace
}  // namespace quorb_retire_test
