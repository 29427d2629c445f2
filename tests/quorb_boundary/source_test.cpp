/*
 * Tests the guard that lets a command work in a linked Git worktree while the main checkout stays
 * unwritten. Real repositories made by Repository are passed to Guard::for_worktree, and the
 * resulting rules, protected paths and environment are compared with the layout Git gave them. The
 * later tests turn a guard into a bubblewrap command through guarded_command() and guarded(), run
 * scripts under it, and then inspect the main checkout from outside. Those tests begin with
 * REQUIRE_BWRAP.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "quorb_boundary/plan.h"
#include "quorb_boundary/source.h"
#include "support.h"
#include "support/env.h"
#include "support/git_apart.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using boundary_tests::git;
using quorb_boundary::source::Guard;
using quorb_boundary::source::Rule;

TEST(SourceGuard, MainWorktreeOfAPorcelainList) {
  // Just the first block, up to the first blank line, is considered. A later worktree line in that
  // block replaces an earlier one, and carriage returns are stripped, so the second case gives /s.
  // A bare first block, empty text, or text that opens with a blank line gives no main worktree.
  const std::pair<const char*, std::optional<fs::path>> cases[] = {
      {"worktree /r\nHEAD abc\nbranch refs/heads/main\n\nworktree /r/.quorb/worktrees/t\nHEAD abc\ndetached\n",
       fs::path("/r")},
      {"worktree /r\r\nworktree /s\r\n", fs::path("/s")},
      {"worktree /r.git\nbare\n\nworktree /t\n", std::nullopt},
      {"", std::nullopt},
      {"\n\nworktree /late\n", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quorb_boundary::source::main_worktree(text), expected) << text;
}

// A main checkout R with one commit.
struct Repository {
  test_support::TempDir dir;
  // Members are initialised in order of declaration, so dir must come before root, and root before
  // main. The canonical form is needed because the tests compare these paths for equality with
  // paths the guard worked out.
  fs::path root = fs::canonical(dir.path());
  fs::path main = root / "main";

  Repository() {
    fs::create_directories(main);
    git(main, {"init", "-q"});
    std::ofstream(main / "README") << "hello\n";
    git(main, {"add", "README"});
    // The commit is required: without one HEAD names no commit, and a detached worktree can't be
    // added.
    git(main, {"commit", "-q", "-m", "first"});
  }
  fs::path worktree(const fs::path& at) {
    // Detached, so that no branch is created. Git also makes a folder under .git/worktrees named
    // after the last path component, here t or outside, and the expected rules refer to it.
    git(main, {"worktree", "add", "-q", "--detach", at.string()});
    return at;
  }
};

// Makes the paths relative to the temporary root, so the expected lists read the same on every
// run, for example deny main/.git.
std::vector<std::string> rules_of(const Guard& guard, const fs::path& root) {
  std::vector<std::string> lines;
  for (const Rule& rule : guard.rules()) {
    lines.push_back(std::string(rule.writable ? "allow " : "deny ") + rule.path.lexically_relative(root).string());
  }
  return lines;
}

TEST(SourceGuard, RulesOfALinkedWorktree) {
  Repository repo;
  const fs::path tree = repo.worktree(repo.main / ".quorb/worktrees/t");
  ASSERT_FALSE(fs::exists(repo.main / ".git/refs/remotes"));
  // The result has two layers: the outer one says whether Git could be asked, the inner one
  // whether the folder needs a guard. Both are checked before the double dereference.
  auto guard = Guard::for_worktree(tree);
  ASSERT_TRUE(guard.has_value()) << guard.error().message();
  ASSERT_TRUE(guard->has_value());
  // Order matters: the wide denials come first and the narrower allowed paths reopen parts of
  // them. The worktree lies inside main, so it needs a rule of its own. Local branches under
  // refs/heads are not reopened.
  EXPECT_EQ(rules_of(**guard, repo.root),
            (std::vector<std::string>{"deny main", "deny main/.git", "allow main/.git/objects",
                                      "allow main/.quorb/worktrees/t", "allow main/.git/worktrees/t",
                                      "allow main/.git/refs/remotes", "allow main/.git/logs/refs/remotes"}));
  // The folder was absent before for_worktree, so making the guard also creates it; a bind mount
  // needs an existing source.
  EXPECT_TRUE(fs::is_directory(repo.main / ".git/refs/remotes"));
  EXPECT_EQ((*guard)->protected_paths(), (std::vector<fs::path>{repo.main, repo.main / ".git"}));
  // The ceiling is the worktree's parent, so Git's search for a repository does not climb from
  // there into the main checkout.
  EXPECT_EQ((*guard)->environment(), (std::vector<std::pair<std::string, std::string>>{
                                         {"GIT_CEILING_DIRECTORIES", (repo.main / ".quorb/worktrees").string()}}));
  const std::string seatbelt = (*guard)->seatbelt();
  EXPECT_TRUE(seatbelt.starts_with(
      ";; the source checkout stays unwritten (crates/quorb-boundary/src/source)\n(deny file-write* (subpath \"" +
      repo.main.string() + "\")"));
}

TEST(SourceGuard, WhichFoldersGetAGuard) {
  Repository repo;
  const fs::path outside = repo.worktree(repo.root / "outside");
  auto away = Guard::for_worktree(outside);
  ASSERT_TRUE(away.has_value() && away->has_value());
  // Unlike the previous test, there is no allow rule for the worktree: it lies outside main, so no
  // denial covers it.
  EXPECT_EQ(rules_of(**away, repo.root),
            (std::vector<std::string>{"deny main", "deny main/.git", "allow main/.git/objects",
                                      "allow main/.git/worktrees/outside", "allow main/.git/refs/remotes",
                                      "allow main/.git/logs/refs/remotes"}));
  auto itself = Guard::for_worktree(repo.main);
  ASSERT_TRUE(itself.has_value());
  // The main checkout itself is a success without a guard, not an error.
  EXPECT_FALSE(itself->has_value());

  git(repo.root, {"clone", "-q", "--bare", repo.main.string(), (repo.root / "bare.git").string()});
  git(repo.root / "bare.git", {"worktree", "add", "-q", "--detach", (repo.root / "from-bare").string()});
  auto from_bare = Guard::for_worktree(repo.root / "from-bare");
  ASSERT_TRUE(from_bare.has_value() && from_bare->has_value());
  // A bare repository has no checkout to protect, so the list holds just the repository folder.
  EXPECT_EQ((*from_bare)->protected_paths(), std::vector<fs::path>{repo.root / "bare.git"});

  // GIT_DIR in this process's environment does not move Git away from the folder.
  test_support::EnvGuard env("GIT_DIR", (repo.main / ".git").c_str());
  auto still = Guard::for_worktree(outside);
  ASSERT_TRUE(still.has_value() && still->has_value());
  // Index 1 is the worktree's own Git folder, since the shared objects folder comes first.
  EXPECT_EQ((*still)->allowed()[1], repo.main / ".git/worktrees/outside");
  // This folder merely contains the repositories. GIT_DIR still names main/.git at this point, so
  // the failure also shows that the variable was ignored.
  auto not_git = Guard::for_worktree(repo.root);
  ASSERT_FALSE(not_git.has_value());
  EXPECT_TRUE(not_git.error().message().starts_with("can't find " + repo.root.string() + ": git: "))
      << not_git.error().message();
}

TEST(SourceGuard, WrapReportsAMissingSandbox) {
  Repository repo;
  auto guard = Guard::make(repo.main, std::vector<fs::path>{repo.main}, {});
  ASSERT_TRUE(guard.has_value());
  quorb_boundary::privacy::System missing{[] { return false; }, repo.root / "no-sandbox", [] { return std::nullopt; }};
  auto wrapped = guard->wrap("/bin/sh", {}, missing);
  // A missing sandbox program is an error here, and command fails as well. Falling back to the
  // bare program, as the privacy wrapper does, would run it without the guard.
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message(),
            "the sandbox program " + (repo.root / "no-sandbox").string() + " is not installed");
  EXPECT_FALSE(guard->command("/bin/sh", {}, missing).has_value());
  // The program path is the missing one, yet wrap succeeds: a call of the sandbox program itself
  // is passed through unguarded, without the check that it is installed.
  auto itself = guard->wrap(missing.sandbox_program, {}, missing);
  ASSERT_TRUE(itself.has_value());
  EXPECT_FALSE(itself->guarded);
  EXPECT_TRUE(itself->leading.empty());
  quorb_boundary::privacy::System sandboxed = missing;
  sandboxed.sandboxed = [] { return true; };
  // The same holds when the process is already sandboxed: the command comes back unchanged
  // although the sandbox program is absent.
  auto inside = guard->argv("/bin/sh", {"-c", "true"}, {}, sandboxed);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->first, "/bin/sh");
  EXPECT_EQ(inside->second, (std::vector<std::string>{"-c", "true"}));
}

// The guard of a linked worktree; none (and a failed test) when there is none.
std::optional<Guard> guard_of(const fs::path& tree) {
  auto guard = Guard::for_worktree(tree);
  EXPECT_TRUE(guard.has_value() && guard->has_value()) << (guard ? "no guard" : guard.error().message());
  // An error and an absent guard both end as nullopt. Callers must assert on the result
  // themselves, because gtest's ASSERT macros can't be used in a function that returns a value.
  return guard ? std::move(*guard) : std::nullopt;
}

// The command that runs a shell script in the worktree under the guard.
platform::process::Command guarded_command(const Guard& guard, const fs::path& folder, const std::string& script) {
  auto command = guard.command("/bin/sh", {});
  EXPECT_TRUE(command.has_value()) << command.error().message();
  // Gives the caller something that exits with a failure; the check above has already failed the
  // test.
  if (!command) return platform::process::Command("/bin/false");
  command->args(std::vector<std::string>{"-c", script}).current_dir(folder);
  test_support::git_apart(*command).env("PATH", "/usr/bin:/bin").env("HOME", folder.string());
  // Applied after the general settings, so the guard's ceiling is in place whatever was set up
  // before.
  for (const auto& [name, value] : guard.environment()) command->env(name, value);
  return std::move(*command);
}

// Runs a shell script in the worktree under the guard; its exit code, and its output
// when asked.
std::optional<int> guarded(const Guard& guard, const fs::path& folder, const std::string& script,
                           std::string* output = nullptr) {
  const supervise::Ended ended = boundary_tests::run(guarded_command(guard, folder, script));
  // All of standard output comes first, then standard error, so the text doesn't show how the two
  // were interleaved.
  if (output != nullptr) *output = ended.out.text + ended.err.text;
  // An empty result compares unequal to 0, so a run without an exit code can't satisfy a check for
  // success.
  return ended.ending.code();
}

TEST(SourceGuard, UnderBubblewrapTheMainCheckoutStaysUnwritten) {
  REQUIRE_BWRAP();
  Repository repo;
  const fs::path tree = repo.worktree(repo.main / ".quorb/worktrees/t");
  const auto guard = guard_of(tree);
  ASSERT_TRUE(guard);
  auto wrapped = guard->wrap("/bin/sh", {});
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->program, "/usr/bin/bwrap");
  const std::vector<std::string> powerless =
      quorb_boundary::plan::powerless_words(quorb_boundary::boundary::in_user_namespace("/usr/bin/bwrap"));
  const auto mounts = std::find(wrapped->leading.begin(), wrapped->leading.end(), "--bind");
  // Whatever comes before the first --bind must be exactly the words that take the command's
  // powers away.
  EXPECT_EQ(std::vector<std::string>(wrapped->leading.begin(), mounts), powerless);
  // bubblewrap applies mounts in the order given, so the whole root is bound first and /dev and
  // /proc are laid over it. Mounts meant to restrict paths below the root have to come later
  // still, or this bind would cover them.
  EXPECT_EQ(std::vector<std::string>(mounts, mounts + 8),
            (std::vector<std::string>{"--bind", "/", "/", "--dev", "/dev", "--unshare-pid", "--proc", "/proc"}));
  EXPECT_EQ(std::vector<std::string>(wrapped->leading.end() - 3, wrapped->leading.end()),
            (std::vector<std::string>{"--die-with-parent", "--", "/bin/sh"}));

  const std::string git_line = "git -c user.name=T -c user.email=t@example.com ";
  // A commit writes to the shared objects and to the worktree's own Git folder, both of which are
  // reopened. The name and mail are passed on the command line because HOME is the worktree, which
  // holds no Git configuration.
  EXPECT_EQ(guarded(*guard, tree, "echo change >> README && " + git_line + "commit -q -am detached"), 0);
  EXPECT_EQ(guarded(*guard, tree, "git update-ref refs/remotes/origin/work HEAD"), 0);
  EXPECT_NE(guarded(*guard, tree, "echo x > " + (repo.main / "README").string()), 0);
  // Creating a branch would write below main/.git/refs/heads, which stays denied, whereas the
  // remote ref above lies in a reopened folder.
  EXPECT_NE(guarded(*guard, tree, "git branch topic"), 0);
  EXPECT_EQ(test_support::read_text(repo.main / "README"), "hello\n");
  EXPECT_FALSE(fs::exists(repo.main / ".git/refs/heads/topic"));
  EXPECT_TRUE(fs::exists(repo.main / ".git/refs/remotes/origin/work"));
}

// Run as root, a guarded command keeps no capability: it cannot remount the main
// checkout writable to write into it, and it sees none of the host's devices.
TEST(SourceGuard, UnderBubblewrapRootCannotUndoTheGuard) {
  REQUIRE_BWRAP();
  Repository repo;
  const fs::path tree = repo.worktree(repo.main / ".quorb/worktrees/t");
  const auto guard = guard_of(tree);
  ASSERT_TRUE(guard);
  std::string output;
  // Semicolons let the script go on after the refused write, so the exit code 0 comes from the
  // last pipeline. The braces send the shell's own redirection error to /dev/null, keeping it out
  // of the compared output.
  EXPECT_EQ(guarded(*guard, tree,
                    boundary_tests::powers_script({repo.main, repo.main / ".git"}) + "; { echo x > " +
                        (repo.main / "README").string() + "; } 2>/dev/null; ls -A /dev | tr '\\n' ' '",
                    &output),
            0);
  // All zeros means no effective capability is left. The names are the small /dev that bubblewrap
  // builds; a disk or another host device would show up as an extra word. tr turns the last
  // newline into the trailing space.
  EXPECT_EQ(output,
            "CapEff:0000000000000000\ncore fd full null ptmx pts random shm stderr stdin stdout tty urandom zero ")
      << (::geteuid() == 0 ? "as root" : "as an ordinary user");
  EXPECT_EQ(test_support::read_text(repo.main / "README"), "hello\n");
}

TEST(SourceGuard, UnderBubblewrapTheCallersTerminalTakesNoInput) {
  REQUIRE_BWRAP();
  // In this style the child starts the test binary afresh and runs this test up to the
  // EXPECT_EXIT, so it builds a repository and guard of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Repository repo;
  const fs::path tree = repo.worktree(repo.main / ".quorb/worktrees/t");
  const auto guard = guard_of(tree);
  ASSERT_TRUE(guard);
  EXPECT_EXIT(boundary_tests::run_beside_a_terminal(
                  [&] { return guarded_command(*guard, tree, boundary_tests::terminal_injection_script()); }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
