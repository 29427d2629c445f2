#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "quorb/task/worktree_hooks.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace quorb_worktree_hooks_test {
namespace {

namespace fs = std::filesystem;
namespace hooks = quorb::task::worktree_hooks;

void hook_sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A checkout on "main" with a hooks file, and a linked worktree "wt" of it.
struct HookBench {
  test_support::TempDir dir;
  test_support::EnvGuard env;
  fs::path repo = dir / "repo";
  fs::path wt = dir / "wt";
  fs::path log = dir / "hooks" / "t1.setup.log";
  int sides = 0;

  explicit HookBench(const std::string& hooks_json) {
    env.set("HOME", dir.path().string()).set("GIT_CONFIG_NOSYSTEM", "1");
    env.set("GIT_AUTHOR_NAME", "t").set("GIT_AUTHOR_EMAIL", "t@example.invalid");
    env.set("GIT_COMMITTER_NAME", "t").set("GIT_COMMITTER_EMAIL", "t@example.invalid");
    hook_sh("git init -q -b main " + repo.string());
    dir.write("repo/file.txt", "one\n");
    if (!hooks_json.empty()) dir.write("repo/.velquarine/worktree.json", hooks_json);
    hook_sh(git("add -A") + " && " + git("commit -qm first"));
    hook_sh(git("worktree add -q --detach " + wt.string()));
  }
  std::string git(const std::string& args) const { return "git -C " + repo.string() + " " + args; }
  std::string head() const {
    auto out = hooks::default_git_out(repo, {"rev-parse", "HEAD"});
    return std::string(platform::text::trim_white_space(*out));
  }
  // Commits a change of the hooks file on a side branch; its commit.
  std::string side_commit(const std::string& hooks_json) {
    hook_sh(git("checkout -q -b side" + std::to_string(++sides)));
    if (hooks_json.empty()) {
      hook_sh(git("rm -q .velquarine/worktree.json"));
    } else {
      dir.write("repo/.velquarine/worktree.json", hooks_json);
      hook_sh(git("add -A"));
    }
    hook_sh(git("commit -qm side"));
    const std::string commit = head();
    hook_sh(git("checkout -q main"));
    return commit;
  }
};

std::string skip_of(const hooks::Trust& trust) {
  if (const auto* skip = std::get_if<hooks::Skip>(&trust)) return skip->reason;
  return std::holds_alternative<hooks::NoHooks>(trust) ? "no hooks" : "hooks";
}

TEST(WorktreeHooks, TrustNeedsTheBranchsOwnHooksFile) {
  const std::string has_different =
      "This task's commit has a different .velquarine/worktree.json from the checked-out branch, so its worktree "
      "hooks didn't run.";
  {
    HookBench bench(R"({"setup":"true"})");
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.head())), "hooks");
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.side_commit(R"({"setup":"echo other"})"))), has_different);
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.side_commit(""))), has_different);
  }
  {
    HookBench bench("");
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.head())), "no hooks");
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.side_commit(R"({"setup":"true"})"))),
              "This task's commit adds .velquarine/worktree.json, which the checked-out branch doesn't have, so its "
              "worktree hooks didn't run.");
  }
  struct Case {
    const char* file;
    const char* outcome;
  };
  const Case cases[] = {
      {R"({"timeout_seconds":5})", "no hooks"},
      {R"({"setup":"   ","teardown":[]})", "no hooks"},
      {R"({"setup":["a",""]})", "hooks"},
      {R"({"setup":5})",
       ".velquarine/worktree.json is not worktree hooks: data did not match any variant of untagged enum Commands"},
      {R"({"setup":"a","extra":1})",
       ".velquarine/worktree.json is not worktree hooks: unknown field `extra`, expected one of `setup`, `teardown`, "
       "`timeout_seconds`"},
      {R"({"setup":"a","setup":"b"})", ".velquarine/worktree.json is not worktree hooks: duplicate field `setup`"},
  };
  for (const Case& c : cases) {
    HookBench bench(c.file);
    EXPECT_EQ(skip_of(hooks::trusted(bench.repo, bench.head())), c.outcome) << c.file;
  }
}

TEST(WorktreeHooks, SetupRunsTheTrimmedCommandsUnderTheGuardAndKeepsThePort) {
  HookBench bench(
      R"({"setup":["echo first $VELQUARINE_WORKTREE_PORT > port.txt; echo out; echo err >&2", "", "  echo second  "]})");
  auto ran = hooks::setup(bench.repo, bench.wt, bench.head(), bench.log);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->commands, 2u);
  ASSERT_TRUE(ran->port.has_value());
  EXPECT_FALSE(ran->skipped.has_value());
  EXPECT_EQ(test_support::read_text(bench.wt / "port.txt"), fmt::format("first {}\n", *ran->port));
  EXPECT_EQ(
      test_support::read_text(bench.log),
      "$ echo first $VELQUARINE_WORKTREE_PORT > port.txt; echo out; echo err >&2\nout\nerr\n$ echo second\nsecond\n");
  EXPECT_EQ(hooks::kept_port(bench.wt), ran->port);
  auto again = hooks::setup(bench.repo, bench.wt, bench.head(), bench.log);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, ran->port);
  const auto json = ran->to_json();
  EXPECT_EQ(nlohmann::ordered_json(json).dump().substr(0, 24),
            fmt::format(R"({{"commands":2,"port":{})", *ran->port).substr(0, 24));
  EXPECT_EQ(*hooks::Ran::from_json(json), *ran);
  // The source checkout itself is not writable to the hooks.
  HookBench writer(R"({"setup":"echo x > $VELQUARINE_SOURCE_CHECKOUT/planted"})");
  EXPECT_FALSE(hooks::setup(writer.repo, writer.wt, writer.head(), writer.log));
  EXPECT_FALSE(fs::exists(writer.repo / "planted"));
}

TEST(WorktreeHooks, FailuresNameTheCommandAndTheLog) {
  struct Case {
    const char* command;
    std::string expected;
  };
  const Case cases[] = {
      {"echo boom; exit 3", "The worktree setup `echo boom; exit 3` exited 3 (.velquarine/worktree.json).\n"},
      {"kill -KILL 0", "The worktree setup `kill -KILL 0` was stopped (.velquarine/worktree.json).\n"},
  };
  for (const Case& c : cases) {
    HookBench bench(nlohmann::json{{"setup", {c.command, "echo never"}}}.dump());
    auto ran = hooks::setup(bench.repo, bench.wt, bench.head(), bench.log);
    ASSERT_FALSE(ran) << c.command;
    const std::string tail = *hooks::tail(bench.log);
    EXPECT_EQ(ran.error().kind(), quorb::task::FailureKind::Failed) << c.command;
    EXPECT_EQ(ran.error().message(), c.expected + tail + "\nIts output is in " + bench.log.string() + ".") << c.command;
    EXPECT_EQ(test_support::read_text(bench.log).find("never"), std::string::npos);
  }
  HookBench plain("");
  hook_sh("git clone -q " + plain.repo.string() + " " + (plain.dir / "clone").string());
  auto outside = hooks::guard(plain.dir / "clone");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), quorb::task::FailureKind::Unavailable);
  EXPECT_TRUE(outside.error().message().ends_with("(it is not a linked worktree).")) << outside.error().message();
}

TEST(WorktreeHooks, TheTimeLimitStopsTheWholeGroup) {
  HookBench bench(R"({"setup":"/bin/sleep 600 & echo $! > bg.pid; exec /bin/sleep 600","timeout_seconds":0})");
  auto ran = hooks::setup(bench.repo, bench.wt, bench.head(), bench.log);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), quorb::task::FailureKind::TimedOut);
  EXPECT_EQ(ran.error().message(),
            "The worktree setup `/bin/sleep 600 & echo $! > bg.pid; exec /bin/sleep 600` ran past the "
            "repository's 0 s limit (.velquarine/worktree.json). Its output is in " +
                bench.log.string() + ".");
}

TEST(WorktreeHooks, TailKeepsTheLastWholeCharacters) {
  test_support::TempDir dir;
  std::string log(2500, 'a');
  log.replace(499, 3, "\xe2\x82\xac");  // a three-byte character over byte 500
  dir.write("log", log + " \n\n");
  const auto end = hooks::tail(dir / "log");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->size(), 1998u);
  EXPECT_EQ(*end, log.substr(502));
  dir.write("short", std::string(2500, 'b'));
  EXPECT_EQ(hooks::tail(dir / "short")->size(), 2000u);
  dir.write("bad", "ok\xff");
  EXPECT_FALSE(hooks::tail(dir / "bad"));
  dir.write("blank", " \n\t");
  EXPECT_FALSE(hooks::tail(dir / "blank"));
  EXPECT_FALSE(hooks::tail(dir / "missing"));
}

}  // namespace
}  // namespace quorb_worktree_hooks_test
