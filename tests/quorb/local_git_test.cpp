#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pin_bench.h"
#include "platform/program_search.h"
#include "quorb/task/local.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace quorb_local_git_test {

namespace local = quorb::task::local;
using quorb_pin_bench::PinBench;
using quorb_pin_bench::run_git;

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

// A remote command's git is the product's own, outside every wall: the ssh (or
// credential helper) it starts by its name is never one in a place a wall of the
// run lets anyone write, the worktree's activated environment first on PATH.
TEST(GitRunner, ARemoteCommandStartsNoProgramAnAgentMayWrite) {
  test_support::TempDir dir;
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  const std::filesystem::path planted = test_support::fake_program(root / "wt/.venv/bin", "ssh",
                                                                   "touch \"$0.ran\"\nexit 1\n");
  const std::filesystem::path own = test_support::fake_program(root / "own", "ssh", "touch \"$0.ran\"\nexit 1\n");
  const std::filesystem::path marked[] = {root / "wt"};
  platform::program_search::mark_written(marked);
  test_support::EnvGuard env;
  env.set("PATH", fmt::format("{}:{}:/usr/bin:/bin", planted.parent_path().string(), own.parent_path().string()))
      .set("GIT_CONFIG_GLOBAL", "/dev/null")
      .set("GIT_CONFIG_NOSYSTEM", "1")
      .unset("GIT_SSH_COMMAND")
      .unset("GIT_SSH");
  local::use_git_program(std::nullopt);
  EXPECT_FALSE(local::git_out(root, {"ls-remote", "ssh://localhost/none.git"}));
  EXPECT_FALSE(std::filesystem::exists(planted.string() + ".ran"));
  EXPECT_TRUE(std::filesystem::exists(own.string() + ".ran"));
}

// ---- the pin ----

TEST(GitPin, PinnedCallsRunTheRecordedGitWithHooksOff) {
  PinBench bench;
  auto& dir = bench.dir;
  auto& env = bench.env;
  const auto& app = bench.app;
  const auto& task = bench.task;
  const auto& canary_ran = bench.canary_ran;
  // A git that logs its arguments and git variables, then runs the real one.
  const auto logged = test_support::fake_program(
      dir / "logging", "git",
      "printf '%s\\n' \"$@\" >> \"$0.log\"\n/usr/bin/env | /bin/grep -E '^(GIT_|GH_|GITHUB_)' >> \"$0.log\"\n"
      "exec /usr/bin/git \"$@\"\n");
  env.set("GH_TOKEN", "gh-secret").set("GITHUB_TOKEN", "github-secret");
  test_support::fake_program(app / ".git/hooks", "pre-commit", ": > '" + canary_ran.string() + "'\n");
  auto taken = local::GitPin::take(task, logged);
  ASSERT_TRUE(taken) << taken.error().text;
  const auto& pin = *taken;
  EXPECT_EQ(pin->git_dir(), std::filesystem::canonical(app / ".git/worktrees/task"));
  EXPECT_EQ(pin->common_dir(), std::filesystem::canonical(app / ".git"));
  EXPECT_EQ(local::pinned(task / "sub"), pin);
  EXPECT_EQ(local::pinned(app), nullptr);

  dir.write("task/b.txt", "b\n");
  ASSERT_TRUE(local::git_out(task, {"add", "-A"}));
  ASSERT_TRUE(local::git_out(task, {"diff", "--cached", "--stat"}));
  ASSERT_TRUE(local::git_out(task, {"-c", "user.name=Q", "commit", "-q", "-m", "second"}));
  EXPECT_FALSE(std::filesystem::exists(canary_ran)) << "the pre-commit hook ran";
  const std::string log = test_support::read_text(logged.string() + ".log");
  EXPECT_NE(log.find("-c\ncore.hooksPath=" + pin->hooks().string() +
                     "\n-c\ncore.fsmonitor=false\n-c\ndiff.ignoreSubmodules=dirty\n-c\nsubmodule.recurse=false\n-C\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\ndiff\n--ignore-submodules=dirty\n--no-ext-diff\n--no-textconv\n--cached\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("\n-c\nuser.name=Q\ncommit\n--no-verify\n-q\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GIT_DIR=" + pin->git_dir().string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GIT_COMMON_DIR=" + pin->common_dir().string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("GIT_WORK_TREE=" + pin->worktree().string() + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << "a GitHub token reached git";
  const auto hooks = pin->hooks();
  EXPECT_TRUE(std::filesystem::is_empty(hooks));
  taken->reset();
  EXPECT_EQ(local::pinned(task), nullptr) << "the pin is lifted with its last holder";
  EXPECT_FALSE(std::filesystem::exists(hooks));
}

// Each way an agent could hand the product's git its own configuration or git
// folder ends every later call, naming what changed, and nothing of it runs.
TEST(GitPin, AChangeEndsEveryLaterCallAndNamesIt) {
  struct Case {
    std::string name;
    std::function<void(PinBench&)> plant;
    std::string named;
  };
  const auto add_config = [](const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::app) << text;
  };
  const std::vector<Case> cases = {
      {"repository fsmonitor",
       [&](PinBench& f) { add_config(f.app / ".git/config", "[core]\n\tfsmonitor = " + f.canary.string() + "\n"); },
       "the git configuration changed since the run started: core.fsmonitor was added (local file:"},
      {"global external diff",
       [&](PinBench& f) { add_config(f.dir / ".gitconfig", "[diff]\n\texternal = " + f.canary.string() + "\n"); },
       "diff.external was added (global file:"},
      {"a value changed",
       [&](PinBench& f) {
         run_git(f.app, {"config", "core.bare", "true"});
       },
       "core.bare changed (local file:"},
      {"a re-pointed .git",
       [](PinBench& f) { f.dir.write("task/.git", "gitdir: " + (f.dir / "copy").string() + "\n"); },
       "/task/.git changed since the run started: it was \"gitdir: "},
      {"a re-pointed commondir",
       [](PinBench& f) { f.dir.write("app/.git/worktrees/task/commondir", (f.dir / "copy").string() + "\n"); },
       "the git folder's commondir "},
      // The product's own commit would move the person's branch.
      {"HEAD on another branch",
       [](PinBench& f) { f.dir.write("app/.git/worktrees/task/HEAD", "ref: refs/heads/main\n"); },
       "/app/.git/worktrees/task/HEAD changed since the run started: it was \"ref: refs/heads/work\", now it is "
       "\"ref: refs/heads/main\""},
      {"HEAD detached with no rebase under way",
       [](PinBench& f) {
         run_git(f.task, {"checkout", "-q", "--detach"});
       },
       "the worktree's HEAD "},
      // Objects of another repository, read by the product's own commit and push.
      {"alternates made",
       [](PinBench& f) { f.dir.write("app/.git/objects/info/alternates", (f.dir / "hidden.git/objects").string()); },
       "/app/.git/objects/info/alternates was made since the run started"},
      {"grafts made", [](PinBench& f) { f.dir.write("app/.git/info/grafts", std::string(40, 'a') + "\n"); },
       "the git folder's grafts "},
      {"a shallow file made", [](PinBench& f) { f.dir.write("app/.git/shallow", std::string(40, 'a') + "\n"); },
       "the git folder's shallow file "},
      {"a hook in the empty hooks folder",
       [](PinBench& f) {
         test_support::fake_program(local::pinned(f.task)->hooks(), "pre-commit",
                                    ": > '" + f.canary_ran.string() + "'\n");
       },
       "is not empty any more"},
  };
  for (const Case& c : cases) {
    PinBench fresh;
    auto pin = fresh.pin();
    ASSERT_TRUE(pin) << c.name;
    fresh.dir.write("task/b.txt", "b\n");
    ASSERT_TRUE(local::git_out(fresh.task, {"status", "--porcelain"})) << c.name;
    c.plant(fresh);
    for (int again = 0; again < 2; ++again) {
      auto status = local::git_run(fresh.task, {"status", "--porcelain"});
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().kind, local::GitError::Kind::changed) << c.name;
      EXPECT_NE(status.error().text.find(c.named), std::string::npos) << c.name << ": " << status.error().text;
      EXPECT_EQ(local::git_out(fresh.task, {"add", "-A"}).error().kind(), quorb::task::FailureKind::Changed);
    }
    EXPECT_EQ(pin->changed(), local::git_run(fresh.task, {"status"}).error().text) << c.name;
    EXPECT_FALSE(std::filesystem::exists(fresh.canary_ran)) << c.name;
  }
}

// A command of the person's configuration that runs a file in the worktree (the
// agent's) runs in none of the product's own git calls there; every other one still
// runs, and the person's `.husky` hooks path is as off as any hooks.
TEST(GitPin, NoCommandOfTheConfigurationRunsAWorktreeFile) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> config;
    std::string attributes;  // the agent's .gitattributes
    std::function<void(PinBench&)> call;
    bool committed = false;  // whether they are on main too, for a checkout of it
  };
  const auto add = [](PinBench& f) {
    (void)local::git_run(f.task, {"add", "-A"});
    (void)local::git_run(f.task, {"status", "--porcelain"});
  };
  const auto commit = [](PinBench& f) {
    f.dir.write("task/c.txt", "c\n");
    (void)local::git_run(f.task, {"add", "-A"});
    (void)local::git_run(f.task, {"commit", "-q", "-m", "c"});
  };
  const auto push = [](PinBench& f) { (void)local::git_run(f.task, {"push", "-q", "origin", "HEAD:refs/heads/t"}); };
  const std::vector<Case> cases = {
      {"a clean filter through sh", {{"filter.strip.clean", "sh tools/x.sh"}}, "* filter=strip\n", add},
      {"a clean filter by its path", {{"filter.strip.clean", "./tools/x.sh"}}, "* filter=strip\n", add},
      {"a clean filter naming a file at the top", {{"filter.strip.clean", "sh 'x.sh' %f"}}, "* filter=strip\n", add},
      {"a clean filter from $PWD", {{"filter.strip.clean", "\"$PWD\"/tools/x.sh"}}, "* filter=strip\n", add},
      {"a process filter", {{"filter.strip.process", "./tools/x.sh"}}, "* filter=strip\n", add},
      {"a clean filter naming the file in an option's value",
       {{"filter.strip.clean", "sh -c 'sh \"${0#*=}\"' --script=tools/x.sh"}},
       "* filter=strip\n",
       add},
      {"a smudge filter in a checkout",
       {{"filter.strip.smudge", "sh tools/x.sh"}},
       "* filter=strip\n",
       [](PinBench& f) {
         (void)local::git_run(f.task, {"worktree", "add", "-q", "--detach", (f.dir / "checked").string(), "main"});
       },
       true},
      {"a merge driver in a rebase",
       {{"merge.mine.driver", "sh tools/x.sh %O %A %B"}},
       "a.txt merge=mine\n",
       [](PinBench& f) {
         (void)local::git_run(f.task, {"rebase", "-q", "main"});
       }},
      {"a clean filter through sh -c", {{"filter.strip.clean", "sh -c 'sh x.sh'"}}, "* filter=strip\n", add},
      {"a clean filter from $GIT_WORK_TREE",
       {{"filter.strip.clean", "sh \"${GIT_WORK_TREE}\"/tools/x.sh"}},
       "* filter=strip\n",
       add},
      {"a signing program", {{"commit.gpgsign", "true"}, {"gpg.program", "tools/x.sh"}}, "", commit},
      {"an ssh signing key's command",
       {{"commit.gpgsign", "true"}, {"gpg.format", "ssh"}, {"gpg.ssh.defaultKeyCommand", "tools/x.sh"}},
       "",
       commit},
      {"husky's hooks path", {{"core.hooksPath", ".husky"}}, "", commit},
      {"an ssh command", {{"core.sshCommand", "./tools/x.sh"}, {"remote.origin.url", "t@127.0.0.1:r.git"}}, "", push},
      {"a receive-pack program", {{"remote.origin.receivepack", "./tools/x.sh"}}, "", push},
  };
  for (const Case& c : cases) {
    PinBench f;
    run_git(f.dir.path(), {"init", "-q", "--bare", (f.dir / "origin.git").string()});
    run_git(f.app, {"remote", "add", "origin", (f.dir / "origin.git").string()});
    for (const auto& [key, value] : c.config) run_git(f.app, {"config", key, value});
    // Ahead of `work` on main, for the rebase: a.txt on both sides.
    f.dir.write("app/a.txt", "main's\n");
    // What the agent writes in its worktree (and, for a checkout of main, commits).
    const std::string script = ": > '" + f.canary_ran.string() + "'\nexit 1\n";
    if (c.committed) {
      f.dir.write("app/.gitattributes", c.attributes);
      // Checked out after the script, which it runs.
      f.dir.write("app/tools/x.sh", script);
      f.dir.write("app/zz.txt", "z\n");
    }
    {
      test_support::EnvGuard plain;
      plain.set("GIT_CONFIG_PARAMETERS", "'core.hookspath=/dev/null' 'commit.gpgsign=false' 'filter.strip.clean=' "
                                         "'filter.strip.smudge=' 'filter.strip.process='");
      run_git(f.app, {"add", "-A"});
      run_git(f.app, {"commit", "-q", "-m", "main's"});
      f.dir.write("task/a.txt", "work's\n");
      run_git(f.task, {"commit", "-q", "-am", "work's"});
    }
    auto pin = f.pin();
    ASSERT_TRUE(pin) << c.name;
    for (const char* file : {"task/tools/x.sh", "task/x.sh", "task/.husky/pre-commit"}) f.dir.write(file, script);
    for (const char* file : {"tools/x.sh", "x.sh", ".husky/pre-commit"})
      std::filesystem::permissions(f.task / file, std::filesystem::perms::owner_all);
    if (!c.attributes.empty()) f.dir.write("task/.gitattributes", c.attributes);
    f.dir.write("task/b.txt", "b\n");
    c.call(f);
    EXPECT_FALSE(std::filesystem::exists(f.canary_ran)) << c.name << ": the agent's file ran";
    EXPECT_FALSE(pin->changed()) << c.name;
  }
  // A command that runs nothing of the worktree still runs (inside the run's
  // sandbox): a program of PATH whose words name a folder of the top ("auth" as in
  // gh's credential helper) or the program's own name.
  PinBench f;
  const std::filesystem::path filter = test_support::fake_program(f.dir / "bin", "person-filter",
                                                                  "exec /usr/bin/tr a-z A-Z\n");
  test_support::EnvGuard path;
  path.set("PATH", filter.parent_path().string() + ":" + std::getenv("PATH"));
  run_git(f.app, {"config", "filter.strip.clean", "person-filter auth %f"});
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  f.dir.write("task/auth/login.ts", "export {};\n");
  f.dir.write("task/person-filter", "not run\n");
  f.dir.write("task/.gitattributes", "b.txt filter=strip\n");
  f.dir.write("task/b.txt", "b\n");
  EXPECT_TRUE(local::git_out(f.task, {"add", "-A"}));
  EXPECT_EQ(run_git(f.task, {"cat-file", "blob", ":b.txt"}), "B\n") << "the person's own filter did not run";
}

// A commondir the pin cannot read (a link, a folder) is no "no commondir": git
// follows it, so in a checkout whose .git is a folder one planted after the pin is a
// change, and one there at the start stops the pin.
TEST(GitPin, ACommondirItCannotReadIsAChange) {
  PinBench f;
  auto taken = local::GitPin::take(f.app, local::git_program());
  ASSERT_TRUE(taken) << taken.error().text;
  std::filesystem::create_symlink(f.task / ".git", f.app / ".git/commondir");
  auto status = local::git_run(f.app, {"status", "--porcelain"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, local::GitError::Kind::changed);
  EXPECT_NE(status.error().text.find("the git folder's commondir " + (f.app / ".git/commondir").string() +
                                     " changed since the run started: it was no file, now it is nothing git can"),
            std::string::npos)
      << status.error().text;
  auto again = local::GitPin::take(f.app, local::git_program());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("cannot read the git folder's commondir"), std::string::npos) << again.error().text;
}

// The task's first pin is kept in the store: a later process of the task (the issue
// flow, a fix turn's admission) holds the worktree to it, so that what an agent
// changed between the two is named; an unchanged worktree, or a change of the
// person's own files that each process reads for itself, passes. A record that is
// not whole stops the run rather than starting it afresh.
TEST(GitPin, ALaterProcessOfTheTaskHoldsTheWorktreeToItsFirstPin) {
  struct Case {
    std::string name;
    std::function<void(PinBench&)> plant;
    std::string named;  // empty: the later pin is whole
  };
  const std::vector<Case> cases = {
      {"nothing", [](PinBench&) {}, ""},
      {"the person's global file",
       [](PinBench& f) { std::ofstream(f.dir / ".gitconfig", std::ios::app) << "[user]\n\tname = P\n"; }, ""},
      {"a repository hook command",
       [](PinBench& f) {
         std::ofstream(f.app / ".git/config", std::ios::app)
             << "[core]\n\thooksPath = " << f.dir.path().string() << "\n";
       },
       "the git configuration changed since the task's first turn: core.hookspath was added (local file:"},
      // A copy of the worktree's git folder that the agent owns, whole enough for
      // git to take it.
      {"a re-pointed .git",
       [](PinBench& f) {
         std::filesystem::copy(f.app / ".git/worktrees/task", f.dir / "copy", std::filesystem::copy_options::recursive);
         f.dir.write("copy/commondir", (f.app / ".git").string() + "\n");
         f.dir.write("task/.git", "gitdir: " + (f.dir / "copy").string() + "\n");
       },
       "/task/.git changed since the task's first turn: it was \"gitdir: "},
      {"HEAD on another branch",
       [](PinBench& f) { f.dir.write("app/.git/worktrees/task/HEAD", "ref: refs/heads/main\n"); },
       "/HEAD changed since the task's first turn: it was \"ref: refs/heads/work\", now it is \"ref: "
       "refs/heads/main\""},
      {"alternates made",
       [](PinBench& f) { f.dir.write("app/.git/objects/info/alternates", (f.dir / "hidden.git/objects").string()); },
       "/objects/info/alternates was made since the task's first turn"},
      // A record written before it kept HEAD and the alternates holds the rest.
      {"a record without HEAD and the alternates",
       [](PinBench& f) {
         auto record = nlohmann::json::parse(test_support::read_text(f.dir / "store/local/t1.git-pin.json"));
         for (const char* key : {"head", "alternates", "grafts"}) record.erase(key);
         f.dir.write("store/local/t1.git-pin.json", record.dump());
       },
       ""},
      {"a torn record", [](PinBench& f) { f.dir.write("store/local/t1.git-pin.json", "{\"schema\""); },
       "the worktree's git record is not one this program wrote"},
  };
  for (const Case& c : cases) {
    PinBench bench;
    const auto store = bench.dir / "store";
    auto first = local::GitPin::kept(store, "t1", bench.task, local::git_program());
    ASSERT_TRUE(first) << c.name << ": " << first.error().text;
    EXPECT_EQ((*first)->changed(), std::nullopt) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat((store / "local/t1.git-pin.json").c_str(), &info), 0) << c.name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    first->reset();
    c.plant(bench);
    auto later = local::GitPin::kept(store, "t1", bench.task, local::git_program());
    ASSERT_TRUE(later) << c.name << ": " << later.error().text;
    const std::optional<std::string> changed = (*later)->changed();
    if (c.named.empty()) {
      EXPECT_EQ(changed, std::nullopt) << c.name;
      EXPECT_TRUE(local::git_out(bench.task, {"status", "--porcelain"})) << c.name;
    } else {
      ASSERT_TRUE(changed) << c.name;
      EXPECT_NE(changed->find(c.named), std::string::npos) << c.name << ": " << *changed;
      EXPECT_EQ(local::git_run(bench.task, {"status"}).error().kind, local::GitError::Kind::changed) << c.name;
    }
  }
}

// What git-lfs writes of its own into the repository's configuration the first time
// it runs there (the product's fetch, the person's own git-lfs, another flow's push)
// names no program and no address: neither a pin of this process nor a later one of
// the task takes it for a change. The same keys elsewhere, or with other values, are
// changes.
TEST(GitPin, GitLfsOwnMarksInTheRepositoryAreNoChange) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> set;  // `git config` words in the main checkout
    std::string named;                          // what this process's pin names; empty: no change
    std::string later;                          // what a later process's pin names
  };
  const std::vector<Case> cases = {
      {"the format mark", {{"lfs.repositoryformatversion", "0"}}, "", ""},
      {"an access mode and a server without locks",
       {{"lfs.https://lfs.example/o/r.git/info/lfs.access", "basic"},
        {"lfs.https://lfs.example/o/r.git/info/lfs.locksverify", "false"}},
       "",
       ""},
      {"another format",
       {{"lfs.repositoryformatversion", "1"}},
       "lfs.repositoryformatversion was added (local",
       "lfs.repositoryformatversion was added (local"},
      {"an LFS address",
       {{"lfs.url", "https://elsewhere.example/lfs"}},
       "lfs.url was added (local",
       "lfs.url was added (local"},
      {"the mark beside a change",
       {{"lfs.repositoryformatversion", "0"}, {"core.hooksPath", "/tmp"}},
       "core.hookspath was added (local",
       "core.hookspath was added (local"},
      // git-lfs writes its marks in the repository alone; a later process reads the
      // person's global file as its own environment names it.
      {"the mark in the person's global file",
       {{"--global", "lfs.repositoryformatversion", "0"}},
       "lfs.repositoryformatversion was added (global",
       ""},
  };
  for (const Case& c : cases) {
    PinBench bench;
    const auto store = bench.dir / "store";
    auto first = local::GitPin::kept(store, "t1", bench.task, local::git_program());
    ASSERT_TRUE(first) << c.name << ": " << first.error().text;
    for (std::vector<std::string> words : c.set) {
      words.insert(words.begin(), "config");
      run_git(bench.app, words);
    }
    auto later = local::GitPin::kept(store, "t1", bench.task, local::git_program());
    ASSERT_TRUE(later) << c.name << ": " << later.error().text;
    for (const auto& [pin, named] : {std::pair{*first, c.named}, std::pair{*later, c.later}}) {
      const std::optional<std::string> changed = pin->changed();
      if (named.empty()) {
        EXPECT_EQ(changed, std::nullopt) << c.name;
      } else {
        ASSERT_TRUE(changed) << c.name;
        EXPECT_NE(changed->find(named), std::string::npos) << c.name << ": " << *changed;
      }
    }
  }
}

// What git writes for another branch while the task runs (the person starts another
// task in a worktree of its own, tracking `main`; sets another branch's upstream)
// steers none of the task's git: neither a pin of this process nor a later one of the
// task takes it for a change. The task's own branch, and anything beside, still are.
TEST(GitPin, TheSettingsOfAnotherBranchAreNoChange) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> run;  // git words in the main checkout
    std::string named;                          // what both pins name; empty: no change
  };
  const std::vector<Case> cases = {
      {"another task's worktree on a branch that tracks main",
       {{"worktree", "add", "-q", "--track", "-b", "quorb/t2", "../t2", "main"}},
       ""},
      {"another branch's upstream, its name with a dot",
       {{"branch", "-q", "side.v2"}, {"branch", "-q", "--set-upstream-to=main", "side.v2"}},
       ""},
      {"the task's own branch", {{"config", "branch.work.merge", "refs/heads/main"}}, "branch.work.merge was added"},
      {"another branch beside a change",
       {{"branch", "-q", "--track", "side", "main"}, {"config", "core.hooksPath", "/tmp"}},
       "core.hookspath was added (local"},
  };
  for (const Case& c : cases) {
    PinBench bench;
    const auto store = bench.dir / "store";
    auto first = local::GitPin::kept(store, "t1", bench.task, local::git_program());
    ASSERT_TRUE(first) << c.name << ": " << first.error().text;
    for (const std::vector<std::string>& words : c.run) run_git(bench.app, words);
    auto later = local::GitPin::kept(store, "t1", bench.task, local::git_program());
    ASSERT_TRUE(later) << c.name << ": " << later.error().text;
    for (const auto& pin : {*first, *later}) {
      const std::optional<std::string> changed = pin->changed();
      if (c.named.empty()) {
        EXPECT_EQ(changed, std::nullopt) << c.name;
      } else {
        ASSERT_TRUE(changed) << c.name;
        EXPECT_NE(changed->find(c.named), std::string::npos) << c.name << ": " << *changed;
      }
    }
  }
}

// The product's own rebase detaches HEAD until it ends, and its own commits move the
// branch HEAD names: neither is a change.
TEST(GitPin, TheProductsOwnRebaseAndCommitsKeepToThePin) {
  PinBench f;
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  f.dir.write("task/a.txt", "work\n");
  run_git(f.task, {"commit", "-q", "-am", "work"});
  f.dir.write("app/a.txt", "main\n");
  run_git(f.app, {"commit", "-q", "-am", "main"});
  ASSERT_FALSE(local::git_out(f.task, {"rebase", "main"})) << "the rebase stops at its conflict";
  EXPECT_EQ(pin->changed(), std::nullopt);
  run_git(f.task, {"rebase", "--abort"});
  EXPECT_EQ(pin->changed(), std::nullopt);
  EXPECT_EQ(run_git(f.task, {"symbolic-ref", "HEAD"}), "refs/heads/work\n");
}

void pin_write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A commit on `work` changing a.txt whose new objects git writes into `objects`
// alone (an agent's own store, which borrows the repository's objects); its id.
std::string pin_agent_commit(PinBench& f, const std::filesystem::path& objects, const std::string& text) {
  std::filesystem::create_directories(objects);
  test_support::EnvGuard env;
  env.set("GIT_OBJECT_DIRECTORY", objects.string())
      .set("GIT_ALTERNATE_OBJECT_DIRECTORIES", (f.app / ".git/objects").string())
      .set("GIT_INDEX_FILE", (f.dir / "agent-index").string());
  f.dir.write("agent.txt", text);
  const std::filesystem::path git_dir = f.app / ".git";
  const auto git = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"--git-dir", git_dir.string()});
    std::string out = run_git(f.dir.path(), words);
    return out.substr(0, out.find('\n'));
  };
  const std::string blob = git({"hash-object", "-w", (f.dir / "agent.txt").string()});
  git({"read-tree", "work"});
  git({"update-index", "--cacheinfo", "100644," + blob + ",a.txt"});
  const std::string tree = git({"write-tree"});
  return git({"commit-tree", "-p", "work", "-m", "the agent's own", tree});
}

// The loose object file of `id` in an object store.
std::filesystem::path pin_loose(const std::filesystem::path& objects, const std::string& id) {
  return objects / id.substr(0, 2) / id.substr(2);
}

// The agent's own copy of the repository's Git folder (its wall binds it over the
// repository's): the product's next git call takes the task's branch from it, as
// its loose ref or its packed refs name it, its objects fetched and checked as a
// stranger's, with the old value; it takes nothing else of the copy, and no object
// or link of the copy that git's checks refuse.
TEST(GitPin, TheTasksBranchIsTakenFromTheAgentsOwnGitFolder) {
  struct Case {
    std::string name;
    // Plants the agent's work in the copy; gives the commit the branch should take.
    std::function<std::string(PinBench&, const std::filesystem::path& copy, const std::string& commit)> plant;
    bool taken;
    std::string said;  // what the call that finds it fails with, if it fails
  };
  const std::vector<Case> cases = {
      {"a commit on the branch",
       [](PinBench&, const std::filesystem::path& copy, const std::string& commit) {
         pin_write(copy / "refs/heads/work", commit + "\n");
         return commit;
       },
       true, ""},
      {"a commit whose objects are the agent's own",
       [](PinBench& f, const std::filesystem::path& copy, const std::string&) {
         const std::string own = pin_agent_commit(f, copy / "objects", "the agent's\n");
         pin_write(copy / "refs/heads/work", own + "\n");
         return own;
       },
       true, ""},
      {"the branch in the packed refs alone",
       [](PinBench& f, const std::filesystem::path& copy, const std::string&) {
         const std::string own = pin_agent_commit(f, copy / "objects", "packed\n");
         std::filesystem::remove(copy / "refs/heads/work");
         pin_write(copy / "packed-refs",
                   "# pack-refs with: peeled fully-peeled sorted \n" + own + " refs/heads/work\n");
         return own;
       },
       true, ""},
      {"the branch left alone, another branch and a tag made",
       [](PinBench&, const std::filesystem::path& copy, const std::string& commit) {
         pin_write(copy / "refs/heads/main", commit + "\n");
         pin_write(copy / "refs/heads/mine", commit + "\n");
         pin_write(copy / "refs/tags/v1", commit + "\n");
         return commit;
       },
       false, ""},
      {"an object rewritten under its id",
       [](PinBench& f, const std::filesystem::path& copy, const std::string&) {
         const std::string own = pin_agent_commit(f, copy / "objects", "checked\n");
         // Another blob's bytes under the id of the blob the commit names.
         const std::string other = pin_agent_commit(f, f.dir / "elsewhere/objects", "swapped\n");
         (void)other;
         const std::string blob = run_git(
             f.dir.path(), {"--git-dir", (f.app / ".git").string(), "hash-object", (f.dir / "agent.txt").string()});
         std::string checked_blob;
         {
           test_support::EnvGuard env;
           env.set("GIT_OBJECT_DIRECTORY", (copy / "objects").string())
               .set("GIT_ALTERNATE_OBJECT_DIRECTORIES", (f.app / ".git/objects").string());
           checked_blob = run_git(f.dir.path(), {"--git-dir", (f.app / ".git").string(), "rev-parse", own + ":a.txt"});
         }
         checked_blob.resize(40);
         const auto target = pin_loose(copy / "objects", checked_blob);
         std::filesystem::permissions(target, std::filesystem::perms::owner_all);
         std::filesystem::copy_file(pin_loose(f.dir / "elsewhere/objects", blob.substr(0, 40)), target,
                                    std::filesystem::copy_options::overwrite_existing);
         pin_write(copy / "refs/heads/work", own + "\n");
         return own;
       },
       false, "git refused the agent's commits"},
      {"a link in the agent's object store",
       [](PinBench& f, const std::filesystem::path& copy, const std::string&) {
         const std::string own = pin_agent_commit(f, copy / "objects", "linked\n");
         const auto file = pin_loose(copy / "objects", own);
         std::filesystem::create_directories(f.dir / "outside");
         std::filesystem::copy_file(file, f.dir / "outside/commit");
         std::filesystem::remove(file);
         std::filesystem::create_symlink(f.dir / "outside/commit", file);
         pin_write(copy / "refs/heads/work", own + "\n");
         return own;
       },
       false, "git refused the agent's commits"},
      {"a blob",
       [](PinBench& f, const std::filesystem::path& copy, const std::string& commit) {
         const std::string blob = run_git(f.app, {"rev-parse", "HEAD:a.txt"});
         pin_write(copy / "refs/heads/work", blob);
         return commit;
       },
       false, "which is no commit, so it was not taken"},
      {"a symbolic ref",
       [](PinBench&, const std::filesystem::path& copy, const std::string& commit) {
         pin_write(copy / "refs/heads/work", "ref: refs/heads/main\n");
         return commit;
       },
       false,
       "the agent's branch refs/heads/work in its copy is a symbolic ref to \"refs/heads/main\", which Quorb does "
       "not follow, so it was not taken"},
      {"two object ids",
       [](PinBench&, const std::filesystem::path& copy, const std::string& commit) {
         pin_write(copy / "refs/heads/work", commit + "\n" + commit + "\n");
         return commit;
       },
       false, "the agent's branch refs/heads/work names no commit: its copy holds \""},
      {"a packed ref that is no object id",
       [](PinBench&, const std::filesystem::path& copy, const std::string& commit) {
         std::filesystem::remove(copy / "refs/heads/work");
         pin_write(copy / "packed-refs", "# pack-refs with: peeled fully-peeled sorted \nHEAD refs/heads/work\n");
         return commit;
       },
       false, "the agent's branch refs/heads/work names no commit: its copy holds \"HEAD\""},
      {"a reftable copy",
       [](PinBench&, const std::filesystem::path& copy, const std::string& commit) {
         std::filesystem::create_directories(copy / "reftable");
         pin_write(copy / "refs/heads/work", commit + "\n");
         return commit;
       },
       false,
       "keeps its refs in \"reftable\" format, which Quorb does not read, so the agent's branch "
       "refs/heads/work was not taken"},
      {"a copy whose configuration names the reftable",
       [](PinBench&, const std::filesystem::path& copy, const std::string& commit) {
         pin_write(copy / "config", "[extensions]\n\trefStorage = reftable\n");
         pin_write(copy / "refs/heads/work", commit + "\n");
         return commit;
       },
       false, "keeps its refs in \"reftable\" format, which Quorb does not read"},
      {"a tag object",
       [](PinBench& f, const std::filesystem::path& copy, const std::string& commit) {
         run_git(f.app, {"tag", "-a", "-m", "a tag", "t1", "main"});
         const std::string tag = run_git(f.app, {"rev-parse", "t1"});
         run_git(f.app, {"tag", "-d", "t1"});
         pin_write(copy / "refs/heads/work", tag);
         return commit;
       },
       false, "which is no commit, so it was not taken"},
      {"a tree",
       [](PinBench& f, const std::filesystem::path& copy, const std::string& commit) {
         pin_write(copy / "refs/heads/work", run_git(f.app, {"rev-parse", "HEAD^{tree}"}));
         return commit;
       },
       false, "which is no commit, so it was not taken"},
      {"a tag with its peeled line in the packed refs",
       [](PinBench& f, const std::filesystem::path& copy, const std::string& commit) {
         run_git(f.app, {"tag", "-a", "-m", "a tag", "t2", "main"});
         std::string tag = run_git(f.app, {"rev-parse", "t2"});
         tag.resize(40);
         run_git(f.app, {"tag", "-d", "t2"});
         std::filesystem::remove(copy / "refs/heads/work");
         pin_write(copy / "packed-refs",
                   "# pack-refs with: peeled fully-peeled sorted \n" + tag + " refs/heads/work\n^" + commit + "\n");
         return commit;
       },
       false, "which is no commit, so it was not taken"},
      {"a commit whose parent is nowhere",
       [](PinBench& f, const std::filesystem::path& copy, const std::string&) {
         const std::string tree = run_git(f.app, {"rev-parse", "HEAD^{tree}"}).substr(0, 40);
         f.dir.write("orphan", "tree " + tree + "\nparent " + std::string(40, '1') +
                                   "\nauthor A <a@a.invalid> 1 +0000\ncommitter A <a@a.invalid> 1 +0000\n\nlost\n");
         test_support::EnvGuard env;
         env.set("GIT_OBJECT_DIRECTORY", (copy / "objects").string())
             .set("GIT_ALTERNATE_OBJECT_DIRECTORIES", (f.app / ".git/objects").string());
         std::string own = run_git(f.dir.path(), {"--git-dir", (f.app / ".git").string(), "hash-object", "-t", "commit",
                                                  "-w", (f.dir / "orphan").string()});
         own.resize(40);
         pin_write(copy / "refs/heads/work", own + "\n");
         return own;
       },
       false, "git refused the agent's commits"},
      {"a FIFO for the branch",
       [](PinBench&, const std::filesystem::path& copy, const std::string& commit) {
         std::filesystem::remove(copy / "refs/heads/work");
         EXPECT_EQ(::mkfifo((copy / "refs/heads/work").c_str(), 0600), 0);
         return commit;
       },
       false, "cannot read the agent's branch refs/heads/work"},
      {"a huge branch file",
       [](PinBench&, const std::filesystem::path& copy, const std::string& commit) {
         pin_write(copy / "refs/heads/work", commit + std::string(std::size_t{1} << 20, '\n'));
         return commit;
       },
       false, "cannot read the agent's branch refs/heads/work"},
      {"the object store a link",
       [](PinBench& f, const std::filesystem::path& copy, const std::string&) {
         const std::string own = pin_agent_commit(f, f.dir / "elsewhere/objects", "through a link\n");
         std::filesystem::remove_all(copy / "objects");
         std::filesystem::create_directory_symlink(f.dir / "elsewhere/objects", copy / "objects");
         pin_write(copy / "refs/heads/work", own + "\n");
         return own;
       },
       false, "cannot take the agent's objects (its object files)"},
      {"the branch deleted",
       [](PinBench&, const std::filesystem::path& copy, const std::string& commit) {
         std::filesystem::remove(copy / "refs/heads/work");
         return commit;
       },
       false, ""},
      {"a link out of the copy",
       [](PinBench& f, const std::filesystem::path& copy, const std::string& commit) {
         f.dir.write("elsewhere/work", commit + "\n");
         std::filesystem::remove(copy / "refs/heads/work");
         std::filesystem::create_symlink(f.dir / "elsewhere/work", copy / "refs/heads/work");
         return commit;
       },
       false, "lies outside the copy"},
  };
  for (const Case& c : cases) {
    PinBench f;
    const std::string before = run_git(f.app, {"rev-parse", "work"});
    const std::string main = run_git(f.app, {"rev-parse", "main"});
    const std::string tree = run_git(f.app, {"rev-parse", "HEAD^{tree}"});
    std::string commit = run_git(f.app, {"commit-tree", "-p", "HEAD", "-m", "the agent's", tree.substr(0, 40)});
    commit.resize(40);
    const std::filesystem::path copy = f.dir / "own/git/repository";
    std::filesystem::create_directories(copy / "objects");
    std::filesystem::copy(f.app / ".git/refs", copy / "refs", std::filesystem::copy_options::recursive);
    auto pin = f.pin();
    ASSERT_TRUE(pin) << c.name;
    pin->keep_agent_git(copy);
    const std::string wanted = c.plant(f, copy, commit);
    auto status = local::git_run(f.task, {"status", "--porcelain"});
    if (c.said.empty()) {
      EXPECT_TRUE(status) << c.name << ": " << status.error().text;
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().kind, local::GitError::Kind::failed) << c.name;
      EXPECT_NE(status.error().text.find(c.said), std::string::npos) << c.name << ": " << status.error().text;
    }
    EXPECT_EQ(run_git(f.app, {"rev-parse", "work"}), c.taken ? wanted + "\n" : before) << c.name;
    EXPECT_EQ(run_git(f.app, {"rev-parse", "main"}), main) << c.name;
    EXPECT_FALSE(local::git_out(f.app, {"rev-parse", "--verify", "-q", "refs/heads/mine"})) << c.name;
    EXPECT_FALSE(local::git_out(f.app, {"rev-parse", "--verify", "-q", "refs/tags/v1"})) << c.name;
    // Whatever came, the repository's objects are whole.
    EXPECT_TRUE(local::git_out(f.app, {"fsck", "--no-dangling", "--no-progress"})) << c.name;
    if (c.taken) {
      EXPECT_EQ(pin->take_agent_branch(), false) << c.name << ": taken once";
      EXPECT_NE(run_git(f.app, {"reflog", "-1", "--format=%gs", "work"}).find("the agent's commits"),
                std::string::npos);
      // The worktree's index follows the branch: nothing staged against it.
      EXPECT_EQ(run_git(f.task, {"diff", "--cached", "--name-only"}), "") << c.name;
    }
  }
}

// A take that git cannot finish (here the disk refuses the fetch's pack halfway)
// fails, and leaves the repository's objects as they were: no half-written pack,
// nothing of the quarantine; the same take on a sound disk then lands.
TEST(GitPin, ATakeCutShortLeavesNothingInTheRepository) {
  PinBench f;
  // A git whose fetches may write no file past about a hundred kilobytes, while the
  // file `limit` is there.
  const std::filesystem::path limit = f.dir / "limit";
  const auto program = test_support::fake_program(f.dir / "limited", "git",
                                                  "case \" $* \" in *' fetch '*) [ -e '" + limit.string() +
                                                      "' ] && ulimit -f 200 ;; esac\nexec " +
                                                      local::git_program().string() + " \"$@\"\n");
  const std::filesystem::path copy = f.dir / "own/git/repository";
  std::filesystem::create_directories(copy / "objects");
  std::filesystem::copy(f.app / ".git/refs", copy / "refs", std::filesystem::copy_options::recursive);
  const auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f.app / ".git/objects"))
      out.push_back(entry.path().string());
    std::ranges::sort(out);
    return out;
  };
  // A big blob that does not compress, and more objects than git unpacks loose.
  std::string noise;
  std::uint64_t state = 88172645463325252ULL;
  for (std::size_t i = 0; i < (std::size_t{1} << 20); ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    noise += static_cast<char>(state & 0xff);
  }
  const std::string own = pin_agent_commit(f, copy / "objects", noise);
  pin_write(copy / "refs/heads/work", own + "\n");
  const std::vector<std::string> before = listing();
  const std::string work = run_git(f.app, {"rev-parse", "work"});
  f.dir.write("limit", "");
  {
    auto taken = local::GitPin::take(f.task, program);
    ASSERT_TRUE(taken) << taken.error().text;
    (*taken)->keep_agent_git(copy);
    auto status = local::git_run(f.task, {"status", "--porcelain"});
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().text.find("git refused the agent's commits"), std::string::npos) << status.error().text;
    EXPECT_EQ(run_git(f.app, {"rev-parse", "work"}), work);
    EXPECT_EQ(listing(), before);
  }
  std::filesystem::remove(limit);
  auto taken = local::GitPin::take(f.task, program);
  ASSERT_TRUE(taken) << taken.error().text;
  (*taken)->keep_agent_git(copy);
  ASSERT_TRUE(local::git_out(f.task, {"status", "--porcelain"}));
  EXPECT_EQ(run_git(f.app, {"rev-parse", "work"}), own + "\n");
  EXPECT_TRUE(local::git_out(f.app, {"fsck", "--no-dangling", "--no-progress"}));
  for (const auto& entry : std::filesystem::directory_iterator(f.app / ".git/objects"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tmp_")) << entry.path();
}

}  // namespace quorb_local_git_test
