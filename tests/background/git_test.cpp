/*
 * Runs the worktree checks, removal and restoring against real Git repositories in a temporary
 * folder. Each bench builds a remote, a clone and a linked worktree with shell commands; a test
 * then changes the worktree and compares the refusal text, or passes the returned undo record on
 * to remove and restore. The stash rule is also tried on values made by hand, without a
 * repository. Steps within a test build on the state left by the ones before, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>

#include "background/git.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace git = background::git;

// A bare remote, a clone of it with one pushed commit on "main", and a linked
// worktree "wt" on branch "task" pushed to the remote as well.
struct GitBench {
  // This member has to stay first: members are initialised in the order they are declared, and the
  // paths below are built from it.
  test_support::TempDir dir;
  test_support::EnvGuard env;
  fs::path remote = dir / "remote.git";
  fs::path repo = dir / "repo";
  fs::path wt = dir / "wt";

  GitBench() {
    // Git looks for the user's .gitconfig under HOME, so the temporary folder keeps personal
    // settings out of the tests. The names and addresses are needed because a commit fails without
    // an identity.
    env.set("HOME", dir.path().string());
    env.set("GIT_AUTHOR_NAME", "t").set("GIT_AUTHOR_EMAIL", "t@example.invalid");
    env.set("GIT_COMMITTER_NAME", "t").set("GIT_COMMITTER_EMAIL", "t@example.invalid");
    sh("git init -q --bare -b main " + remote.string());
    // Cloning an empty remote prints a warning, which is sent away here.
    sh("git clone -q " + remote.string() + " " + repo.string() + " 2>/dev/null");
    // The ignored names cover both kinds: node_modules and target may be thrown away with the
    // worktree, while .env and log files block its removal.
    dir.write("repo/.gitignore", "node_modules/\ntarget/\n.env\n*.log\n");
    dir.write("repo/file.txt", "one\n");
    // The push names main as its target, so the remote branch does not depend on what the clone
    // called its own.
    sh("git -C " + repo.string() + " add -A && git -C " + repo.string() + " commit -qm first && git -C " +
       repo.string() + " push -q origin HEAD:main 2>/dev/null");
    sh("git -C " + repo.string() + " worktree add -q -b task " + wt.string());
    sh("git -C " + wt.string() + " push -q origin task 2>/dev/null");
  }
  // ASSERT_EQ can only be used in a function returning void, and on failure it leaves just this
  // function, so the caller goes on. Being static, it can be called without naming a bench.
  static void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  // Long output arrives in pieces of up to 255 characters and is joined. Newlines at the end are
  // cut so that a commit id or branch name can be compared directly.
  std::string out(const std::string& command) {
    std::string text;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Only builds the command text; sh or out has to run it.
  std::string in_wt(const std::string& args) { return "git -C " + wt.string() + " " + args; }
};

TEST(WorktreeState, IgnoredBuildOutputsAreDisposableOtherIgnoredFilesAreNot) {
  GitBench bench;
  bench.dir.write("wt/node_modules/x/index.js", "x");
  bench.dir.write("wt/target/debug/app", "x");
  auto undo = git::removable(bench.wt);
  ASSERT_TRUE(undo) << undo.error();
  EXPECT_EQ(undo->repository, bench.repo);
  EXPECT_EQ(undo->branch, std::optional<std::string>("task"));
  bench.dir.write("wt/.env", "SECRET=1");
  EXPECT_EQ(git::removable(bench.wt).error(), "holds ignored files: .env");
  for (const char* name : {"a.log", "b.log", "c.log", "d.log"}) bench.dir.write(std::string("wt/") + name, "x");
  // Five files are in the way now. The first three are named and the rest counted, 5 - 3 = 2.
  EXPECT_EQ(git::removable(bench.wt).error(), "holds ignored files: .env, a.log, b.log and 2 more");
}

TEST(WorktreeState, RefusalsInTheirOrder) {
  GitBench bench;
  EXPECT_EQ(git::removable(bench.dir / "nowhere").error(), "not a Git worktree");
  EXPECT_EQ(git::removable(bench.repo).error(), "a full checkout, not a worktree");
  bench.dir.write("wt/new.txt", "x");
  EXPECT_EQ(git::removable(bench.wt).error(), "uncommitted changes");
  // Committing the new file clears the uncommitted change, and the next check in line then finds a
  // commit that no remote has.
  GitBench::sh(bench.in_wt("add -A") + " && " + bench.in_wt("commit -qm local"));
  EXPECT_EQ(git::removable(bench.wt).error(), "commits not on any remote");
  // With a clean worktree, an id that names no commit comes back as Git's own rev-list error.
  EXPECT_TRUE(git::removable_with(bench.wt, std::string(40, 'f')).error().starts_with("git rev-list: "));
}

TEST(WorktreeState, PublishedWorkCountsAsClean) {
  GitBench bench;
  bench.dir.write("wt/file.txt", "two\n");
  bench.dir.write("wt/untracked.txt", "new\n");
  GitBench::sh(bench.in_wt("add -A") + " && " + bench.in_wt("commit -qm pub") + " && " +
               bench.in_wt("push -q origin HEAD:refs/heads/pub 2>/dev/null"));
  const std::string published = bench.out(bench.in_wt("rev-parse HEAD"));
  // This reset moves the branch back but leaves the files alone, so the worktree looks changed
  // although its content equals the pushed commit.
  GitBench::sh(bench.in_wt("reset -q HEAD~1"));
  auto undo = git::removable_with(bench.wt, published);
  ASSERT_TRUE(undo) << undo.error();
  // The undo record holds the published commit, not the older one the branch now points to, so the
  // published content can come back.
  EXPECT_EQ(undo->commit, published);
  EXPECT_FALSE(fs::exists(bench.wt / ".git" / "index.lock"));
  bench.dir.write("wt/file.txt", "three\n");
  EXPECT_EQ(git::removable_with(bench.wt, published).error(), "uncommitted changes since it was published");
  // The file is still changed here, and an unknown commit then gets its own message instead of the
  // rev-list error above.
  EXPECT_EQ(git::removable_with(bench.wt, std::string(40, 'e')).error(),
            "its published commit is not in this repository");
}

TEST(WorktreeState, StashesOnTheBranchOrCommitBlockRemoval) {
  // On a branch, the name in the stash line decides, and capitals do not matter: "Main" matches
  // "main".
  git::Local on_branch{"/w", "h", "h", "/r/.git", std::string("main")};
  EXPECT_EQ(git::finish(on_branch, "p1 On Main: wip\n").error(), "a stash was made on it");
  EXPECT_TRUE(git::finish(on_branch, "p1 On other: wip\n"));
  // Without a branch, the commit at the start of the stash line decides instead: abc matches, abd
  // does not.
  git::Local detached{"/w", "h", "abc", "/r/.git", std::nullopt};
  EXPECT_EQ(git::finish(detached, "abc WIP on (no branch): x").error(), "a stash was made on it");
  EXPECT_TRUE(git::finish(detached, "abd WIP on (no branch): x"));
  // A path here that does not end in .git is itself taken as the repository.
  auto undo = git::finish(git::Local{"/w", "h", "h", "/r/common", std::nullopt}, "");
  EXPECT_EQ(undo->repository, fs::path("/r/common"));
  // A real stash on the worktree's branch.
  GitBench bench;
  bench.dir.write("wt/file.txt", "changed\n");
  // Stashing restores the file, so the worktree is clean and the stash alone stands in the way.
  GitBench::sh(bench.in_wt("stash -q"));
  EXPECT_EQ(git::removable(bench.wt).error(), "a stash was made on it");
}

TEST(WorktreeState, RemoveAndRestore) {
  GitBench bench;
  auto undo = git::removable(bench.wt);
  ASSERT_TRUE(undo) << undo.error();
  const std::string first = undo->commit;
  ASSERT_TRUE(git::remove(*undo));
  EXPECT_FALSE(fs::exists(bench.wt));
  // The branch moved on meanwhile: the worktree comes back at its current commit.
  GitBench::sh("git -C " + bench.repo.string() + " branch -qf task main~0 && git -C " + bench.repo.string() +
               " commit -q --allow-empty -m second && git -C " + bench.repo.string() + " branch -qf task HEAD");
  ASSERT_TRUE(git::restore(*undo));
  // The branch still exists, so restoring follows it to the second commit and not to the one
  // recorded in the undo record.
  EXPECT_NE(bench.out(bench.in_wt("rev-parse HEAD")), first);
  EXPECT_EQ(git::restore(*undo).error(), bench.wt.string() + " already exists");
  // A deleted branch is created again at the commit.
  ASSERT_TRUE(git::remove_published(*undo));
  // Git refuses to delete a branch that is checked out in a worktree, so the worktree had to be
  // removed first.
  GitBench::sh("git -C " + bench.repo.string() + " branch -qD task");
  ASSERT_TRUE(git::restore(*undo));
  EXPECT_EQ(bench.out(bench.in_wt("rev-parse HEAD")), first);
  EXPECT_EQ(bench.out(bench.in_wt("symbolic-ref --short HEAD")), "task");
  // Detached at a pushed commit.
  GitBench::sh(bench.in_wt("checkout -q --detach"));
  auto detached = git::removable(bench.wt);
  ASSERT_TRUE(detached) << detached.error();
  EXPECT_FALSE(detached->branch.has_value());
  ASSERT_TRUE(git::remove(*detached));
  // Even a link to some other folder counts as something at the path, so restoring does not
  // replace it. The remove below deletes the link alone, not the repository it points to.
  fs::create_directory_symlink(bench.repo, bench.wt);
  EXPECT_EQ(git::restore(*detached).error(), bench.wt.string() + " already exists");
  fs::remove(bench.wt);
  ASSERT_TRUE(git::restore(*detached));
  EXPECT_EQ(bench.out(bench.in_wt("rev-parse HEAD")), first);
  // Only the first 20 characters are compared, the command and its colon, because the rest is
  // Git's own wording.
  EXPECT_EQ(git::git(bench.wt, {"no-such-command"}).error().substr(0, 20), "git no-such-command:");
}

TEST(WorktreeState, DisposableComponents) {
  // Whole path components are compared, at any depth: "target" matches but "targets" does not.
  // Names that begin with .cargo-target match with a suffix too.
  for (const char* yes : {"node_modules/", "a/target/b", ".cargo-target-2/x", "x/.cargo-target", "__pycache__"}) {
    EXPECT_TRUE(git::disposable(yes)) << yes;
  }
  for (const char* no : {".env", "targets/x", "a//b/", "", "my-build/x"}) EXPECT_FALSE(git::disposable(no)) << no;
}

}  // namespace
