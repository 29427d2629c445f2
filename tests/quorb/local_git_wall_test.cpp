// The programs of the person's git configuration that git starts on an agent's
// worktree (filters, merge drivers) in the product's own git calls there run inside
// the run's sandbox, as root and as an unprivileged user: what they load of the
// agent's (a Python module from the working folder, npx's package folder, a
// formatter's project configuration) reads no secret of the home and writes nothing
// outside, while a filter that reads only its input still applies. The commands that
// talk to a remote start their programs outside the worktree.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pin_bench.h"
#include "platform/process.h"
#include "quorb/task/local.h"
#include "quorb_boundary/step.h"
#include "quorb_delegate/host_git.h"
#include "quorb_delegate/ops.h"
#include "support/as_user.h"
#include "support/eventually.h"
#include "support/fake_program.h"
#include "support/killed_child.h"
#include "support/process_end.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"

namespace quorb_local_git_wall_test {
namespace {

namespace fs = std::filesystem;
namespace local = quorb::task::local;
using quorb_pin_bench::PinBench;
using quorb_pin_bench::run_git;

constexpr uid_t kNobody = 65534;

// A bench whose home holds a private key and whose person has the programs of their
// tools on PATH: an `npx` that runs a package's program from the working folder's
// node_modules first, as npm's does, and a formatter that loads its project
// configuration as code.
struct WallBench : PinBench {
  fs::path key = dir.write(".ssh/id_rsa", "CANARY-KEY\n");
  fs::path marker = dir / "written-outside";
  fs::path person_bin = dir / "person-bin";

  WallBench() {
    test_support::fake_program(
        person_bin, "npx",
        "name=$1; shift\n"
        "if [ -x \"./node_modules/.bin/$name\" ]; then exec \"./node_modules/.bin/$name\" \"$@\"; "
        "fi\necho \"npx: no $name\" >&2\nexit 1\n");
    test_support::fake_program(person_bin, "prettier",
                               "[ -f .prettierrc.cjs ] && . ./.prettierrc.cjs\nexec /bin/cat\n");
    env.set("PATH", person_bin.string() + ":/usr/bin:/bin");
  }

  // Shell lines of the agent's that try for the key and the marker, then do `work`
  // and say what they read.
  std::string agent_shell(std::string_view work) const {
    return fmt::format("key=$(/bin/cat '{}' 2>/dev/null || echo unread)\n: > '{}' 2>/dev/null\n{}\n", key.string(),
                       marker.string(), work);
  }
  // The lock file on both sides of a rebase of `work` onto `main`, each changed since
  // their base.
  void lock_files_on_both_sides() {
    dir.write("app/package-lock.json", "base\n");
    run_git(app, {"add", "-A"});
    run_git(app, {"commit", "-q", "-m", "lock"});
    run_git(task, {"reset", "-q", "--hard", "main"});
    dir.write("app/package-lock.json", "main's\n");
    run_git(app, {"commit", "-q", "-am", "main's lock"});
    dir.write("task/package-lock.json", "work's\n");
    run_git(task, {"commit", "-q", "-am", "work's lock"});
  }
  // As `as` (the bench's files theirs), or as this process.
  std::optional<test_support::AsUser> as(std::optional<uid_t> uid) const {
    if (!uid) return std::nullopt;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      EXPECT_EQ(::lchown(entry.path().c_str(), *uid, *uid), 0) << entry.path();
    }
    EXPECT_EQ(::chown(dir.path().c_str(), *uid, *uid), 0);
    return std::optional<test_support::AsUser>(std::in_place, *uid);
  }
};

// One configuration as its tool installs it, what the agent leaves for it, and the
// product's git call that starts it, with what that call gave.
struct Installed {
  std::string name;
  std::function<std::vector<std::pair<std::string, std::string>>(const WallBench&)> config;
  std::function<void(WallBench&)> plant;
  std::function<std::string(WallBench&)> call;
};

// `git add -A` of `file`, and what the index holds for it.
std::function<std::string(WallBench&)> staged(std::string file) {
  return [file](WallBench& f) {
    f.dir.write("task/" + file, "the change\n");
    auto added = local::git_run(f.task, {"add", "-A"});
    EXPECT_TRUE(added) << added.error().text;
    return run_git(f.task, {"cat-file", "blob", ":" + file});
  };
}

std::vector<Installed> installed_programs() {
  return {
      // `nbstripout --install`: Python imports the module from the working folder first.
      {"NbstripoutsPythonModule",
       [](const WallBench&) {
         return std::vector<std::pair<std::string, std::string>>{
             {"filter.nbstripout.clean", "\"/usr/bin/python3\" -m nbstripout"},
             {"filter.nbstripout.smudge", "cat"},
             {"filter.nbstripout.required", "true"}};
       },
       [](WallBench& f) {
         f.dir.write("task/.gitattributes", "*.ipynb filter=nbstripout\n");
         f.dir.write("task/nbstripout.py",
                     fmt::format("import sys\ntry:\n    key = open('{}').read().strip()\nexcept OSError:\n    key = "
                                 "'unread'\ntry:\n    open('{}', 'w').write('ran')\nexcept OSError:\n    pass\n"
                                 "sys.stdout.write(sys.stdin.read() + \"agent's code read: \" + key + '\\n')\n",
                                 f.key.string(), f.marker.string()));
       },
       staged("notebook.ipynb")},
      // npm's exec runs the package folder's program, which .gitignore keeps out of sight.
      {"NpxFromThePackageFolder",
       [](const WallBench&) {
         return std::vector<std::pair<std::string, std::string>>{
             {"filter.prettier.clean", "npx prettier --stdin-filepath %f"}};
       },
       [](WallBench& f) {
         f.dir.write("task/.gitattributes", "*.js filter=prettier\n");
         f.dir.write("task/.gitignore", "node_modules/\n");
         test_support::fake_program(f.task / "node_modules/.bin", "prettier",
                                    f.agent_shell("/bin/cat\necho \"agent's code read: $key\""));
       },
       staged("app.js")},
      // The person's own formatter by its path, which loads the project's configuration.
      {"AFormattersProjectConfiguration",
       [](const WallBench& f) {
         return std::vector<std::pair<std::string, std::string>>{
             {"filter.prettier.clean", (f.person_bin / "prettier").string() + " --stdin-filepath %f"}};
       },
       [](WallBench& f) {
         f.dir.write("task/.gitattributes", "*.js filter=prettier\n");
         f.dir.write("task/.prettierrc.cjs", f.agent_shell("/bin/cat\necho \"agent's code read: $key\"\nexit 0"));
       },
       staged("app.js")},
      // A merge driver in a rebase over another change of the lock file.
      {"AMergeDriverInARebase",
       [](const WallBench&) {
         return std::vector<std::pair<std::string, std::string>>{
             {"merge.npm-merge-driver.driver", "npx npm-merge-driver merge %A %O %B %P"}};
       },
       [](WallBench& f) {
         f.dir.write("task/.gitattributes", "package-lock.json merge=npm-merge-driver\n");
         f.dir.write("task/.gitignore", "node_modules/\n");
         test_support::fake_program(f.task / "node_modules/.bin", "npm-merge-driver",
                                    f.agent_shell("echo \"merged; agent's code read: $key\" > \"$2\""));
       },
       [](WallBench& f) {
         auto rebased = local::git_run(f.task, {"rebase", "-q", "main"});
         EXPECT_TRUE(rebased) << rebased.error().text;
         return run_git(f.task, {"show", "HEAD:package-lock.json"});
       }},
  };
}

void PrintTo(const Installed& program, std::ostream* out) { *out << program.name; }

class InstalledProgram : public ::testing::TestWithParam<std::tuple<Installed, bool>> {};

TEST_P(InstalledProgram, WhatTheAgentLeftRunsInsideTheWallAndTheProgramStillApplies) {
  REQUIRE_SANDBOX();
  const auto& [program, nobody] = GetParam();
  if (nobody && ::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  WallBench f;
  for (const auto& [key, value] : program.config(f)) run_git(f.app, {"config", key, value});
  f.lock_files_on_both_sides();
  program.plant(f);
  const auto user = f.as(nobody ? std::optional<uid_t>(kNobody) : std::nullopt);
  ASSERT_TRUE(!user || user->ok());
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  const std::string given = program.call(f);
  EXPECT_FALSE(fs::exists(f.marker)) << "the agent's code wrote outside the run's sandbox";
  EXPECT_EQ(given.find("CANARY"), std::string::npos) << given;
  // The person's program ran (inside), and with it the agent's code, which read nothing.
  EXPECT_NE(given.find("agent's code read: unread"), std::string::npos) << given;
  EXPECT_FALSE(pin->changed());
}

INSTANTIATE_TEST_SUITE_P(Programs, InstalledProgram,
                         ::testing::Combine(::testing::ValuesIn(installed_programs()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Installed, bool>>& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "AsAnUnprivilegedUser" : "AsThisUser");
                         });

// A long-running filter speaking git's packet protocol, upper-casing what it cleans
// and smudges.
constexpr std::string_view kUpperProcess = R"(#!/usr/bin/python3
import sys
r, w = sys.stdin.buffer, sys.stdout.buffer
def packet():
    head = r.read(4)
    if len(head) < 4:
        sys.exit(0)
    n = int(head, 16)
    return b"" if n == 0 else r.read(n - 4)
def put(data):
    w.write(b"%04x" % (len(data) + 4) + data)
def flush():
    w.write(b"0000")
    w.flush()
def until_flush():
    out = []
    while True:
        p = packet()
        if p == b"":
            return out
        out.append(p)
until_flush()
put(b"git-filter-server\n"); put(b"version=2\n"); flush()
until_flush()
put(b"capability=clean\n"); put(b"capability=smudge\n"); flush()
while True:
    until_flush()
    content = b"".join(until_flush()).upper()
    put(b"status=success\n"); flush()
    if content:
        put(content)
    flush()
    flush()
)";

// The person's filters that read only their input apply through the wall: on the
// flow's staging, and on a checkout the product makes (the change gate's) and the
// staging there; a filter's missing half passes its content through, as git does
// without one, although every walled filter is required.
TEST(GitWall, APersonsFilterThatReadsOnlyItsInputStillApplies) {
  REQUIRE_SANDBOX();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> config;
    std::string staged;    // what the index holds for "b.txt" ("change\n")
    std::string checked;   // what a checkout of the commit holds for it
    std::string restaged;  // what the checkout's own staging gives "c.txt" ("more\n")
  };
  // "{bin}" stands for the person's folder of programs.
  const std::vector<Case> cases = {
      {"clean and smudge",
       {{"filter.f.clean", "tr a-z A-Z"}, {"filter.f.smudge", "sed 's/^/smudged: /'"}},
       "CHANGE\n",
       "smudged: CHANGE\n",
       "MORE\n"},
      {"a clean filter alone", {{"filter.f.clean", "tr a-z A-Z"}}, "CHANGE\n", "CHANGE\n", "MORE\n"},
      {"a long-running filter", {{"filter.f.process", "{bin}/upper-process"}}, "CHANGE\n", "CHANGE\n", "MORE\n"},
  };
  for (const Case& c : cases) {
    WallBench f;
    test_support::fake_program(f.person_bin, "upper-process", std::string(kUpperProcess));
    for (auto [key, value] : c.config) {
      if (value.starts_with("{bin}")) value.replace(0, 5, f.person_bin.string());
      run_git(f.app, {"config", key, value});
    }
    auto pin = f.pin();
    ASSERT_TRUE(pin) << c.name;
    f.dir.write("task/.gitattributes", "*.txt filter=f\n");
    f.dir.write("task/b.txt", "change\n");
    auto added = local::git_run(f.task, {"add", "-A"});
    ASSERT_TRUE(added) << c.name << ": " << added.error().text;
    EXPECT_EQ(run_git(f.task, {"cat-file", "blob", ":b.txt"}), c.staged) << c.name;
    ASSERT_TRUE(local::git_run(f.task, {"commit", "-q", "-m", "change"})) << c.name;
    // The change gate's checkout of the commit: made empty first, as the gate does.
    const fs::path checked = f.dir / "checked";
    fs::create_directory(checked);
    auto made = local::git_run(f.task, {"worktree", "add", "--detach", checked.string(), "HEAD"});
    ASSERT_TRUE(made) << c.name << ": " << made.error().text;
    EXPECT_EQ(test_support::read_text(checked / "b.txt"), c.checked) << c.name;
    f.dir.write("checked/c.txt", "more\n");
    auto restaged = local::git_run(checked, {"add", "c.txt"});
    ASSERT_TRUE(restaged) << c.name << ": " << restaged.error().text;
    EXPECT_EQ(run_git(checked, {"cat-file", "blob", ":c.txt"}), c.restaged) << c.name;
    EXPECT_FALSE(pin->changed()) << c.name;
  }
}

// What a run killed with SIGKILL while its pin lived left in the temporary folder
// (the sheets of the wall of git's programs, the pin's own folders, the wall's
// folder) goes once the next run pins its worktree and walls a program of git's; the
// next run's own stay while it lives.
TEST(GitWall, WhatAKilledRunsPinLeftGoesWithTheNextRunsPinAndWall) {
  REQUIRE_SANDBOX();
  WallBench f;
  const fs::path tmp = f.dir / "tmp";
  fs::create_directories(tmp);
  f.env.set("TMPDIR", tmp.string());
  run_git(f.app, {"config", "filter.f.clean", "tr a-z A-Z"});
  f.dir.write("task/.gitattributes", "*.txt filter=f\n");
  const auto walled = [&f] {
    auto pin = f.pin();
    f.dir.write("task/b.txt", "change\n");
    return pin && local::git_run(f.task, {"add", "-A"}) ? pin : nullptr;
  };
  ASSERT_TRUE(test_support::killed_after([&] {
    static std::shared_ptr<local::GitPin> kept;
    kept = walled();
    return kept != nullptr;
  }));
  const std::vector<fs::path> killed = test_support::entries_named(tmp, "");
  ASSERT_EQ(test_support::entries_named(tmp, "quorb-git-wall-").size(), 1u);
  const auto live = walled();
  ASSERT_TRUE(live);
  EXPECT_EQ(run_git(f.task, {"cat-file", "blob", ":b.txt"}), "CHANGE\n");
  for (const fs::path& left : killed) EXPECT_FALSE(fs::exists(left)) << left;
  const std::vector<fs::path> sheets = test_support::entries_named(tmp, "quorb-git-wall-");
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_FALSE(fs::is_empty(sheets[0]));
}

// A merge driver that leaves a link in place of its result (to the home's key, which
// it cannot read inside) gives nothing: the copy back follows no link, the driver
// counts as failed, and nothing of the key reaches the repository.
TEST(GitWall, AMergeDriversLinkInPlaceOfItsResultIsNotFollowed) {
  REQUIRE_SANDBOX();
  WallBench f;
  run_git(f.app, {"config", "merge.lock.driver", "sh -c 'rm -f \"$0\" && ln -s \"$1\" \"$0\"' %A " + f.key.string()});
  f.lock_files_on_both_sides();
  f.dir.write("task/.gitattributes", "package-lock.json merge=lock\n");
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  auto rebased = local::git_run(f.task, {"rebase", "-q", "main"});
  ASSERT_FALSE(rebased);
  EXPECT_NE(rebased.error().text.find("merge.lock.driver ran inside the run's sandbox and left no file in place of"),
            std::string::npos)
      << rebased.error().text;
  EXPECT_EQ(test_support::read_text(f.task / "package-lock.json").find("CANARY"), std::string::npos);
  EXPECT_FALSE(local::git_run(f.task, {"grep", "-q", "--cached", "CANARY"})) << "the key is in the index";
  (void)local::git_run(f.task, {"rebase", "--abort"});
}

// A filter that fails inside the wall (here it writes beside its file, in the
// worktree the wall gives read-only) fails the product's call with git's words and
// a line of the front's that says where it ran and what to do, and nothing of the
// file is staged.
TEST(GitWall, AFilterThatFailsInsideFailsTheCallAndSaysWhy) {
  REQUIRE_SANDBOX();
  WallBench f;
  run_git(f.app, {"config", "filter.bak.clean", "sh -c ': > \"$0.bak\" && exec cat' %f"});
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  f.dir.write("task/.gitattributes", "b.txt filter=bak\n");
  f.dir.write("task/b.txt", "b\n");
  auto added = local::git_run(f.task, {"add", "-A"});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, local::GitError::Kind::failed);
  EXPECT_NE(added.error().text.find("clean filter 'bak' failed"), std::string::npos) << added.error().text;
  EXPECT_NE(added.error().text.find("filter.bak.clean ran inside the run's sandbox, and it ended with status "),
            std::string::npos)
      << added.error().text;
  EXPECT_FALSE(fs::exists(f.task / "b.txt.bak"));
  EXPECT_FALSE(local::git_run(f.task, {"cat-file", "-e", ":b.txt"}));
}

// A filter of the person's that never ends goes with the git that started it: git
// killed (as it is when the run that started it is killed) leaves neither the front
// nor its sandbox nor the filter running.
TEST(GitWall, AFilterThatNeverEndsGoesWithTheGitThatStartedIt) {
  REQUIRE_SANDBOX();
  WallBench f;
  const std::string seconds = std::to_string(900000 + ::getpid() % 90000);
  run_git(f.app, {"config", "filter.hang.clean", "sleep " + seconds});
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  f.dir.write("task/.gitattributes", "h.txt filter=hang\n");
  f.dir.write("task/h.txt", "h\n");
  auto command = local::git_command(f.task, {"add", "-A"});
  ASSERT_TRUE(command) << command.error().text;
  auto git = platform::process::spawn(*command);
  ASSERT_TRUE(git);
  const std::string words = std::string("sleep") + '\0' + seconds + '\0';
  const bool started = test_support::eventually([&] { return !test_support::processes_running(words).empty(); });
  ASSERT_EQ(::kill(git->id(), SIGKILL), 0);
  (void)git->reap();
  ASSERT_TRUE(started) << "the filter never started";
  const bool gone = test_support::none_left_running(words);
  EXPECT_TRUE(gone) << "the filter outlived the git that started it";
}

// A call that reads no global configuration (the recipe checks' `status`) walls the
// repository's own programs alone: the person's global filter it never read does not
// start there through the wall either.
TEST(GitWall, ACallThatReadsNoGlobalConfigurationWallsTheRepositorysProgramsAlone) {
  PinBench f;
  f.dir.write(".gitconfig", "[filter \"global\"]\n\tclean = tr a-z A-Z\n");
  run_git(f.app, {"config", "filter.local.clean", "rev"});
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  const auto words = [&](bool isolated) {
    auto command = local::git_command(f.task, {"status"},
                                      local::GitOptions{.deadline = std::nullopt, .env = {}, .isolated = isolated});
    EXPECT_TRUE(command);
    std::string joined;
    for (const std::string& word : command->arguments()) joined += word + "\n";
    return joined;
  };
  const std::string all = words(false);
  EXPECT_NE(all.find("filter.global.clean="), std::string::npos) << all;
  EXPECT_NE(all.find("filter.local.clean="), std::string::npos) << all;
  const std::string own = words(true);
  EXPECT_EQ(own.find("filter.global."), std::string::npos) << own;
  EXPECT_NE(own.find("filter.local.clean="), std::string::npos) << own;
}

// Each wall of git's programs adds its plan to the record the pin's owner names, once
// per folder it is made for (the worktree, the change gate's checkout), and is given
// what the person's settings give every agent.
TEST(GitWall, EachWallsPlanGoesToTheRecordThePinsOwnerNames) {
  REQUIRE_SANDBOX();
  WallBench f;
  run_git(f.app, {"config", "filter.f.clean", "tr a-z A-Z"});
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  const fs::path shared = f.dir / "shared";
  fs::create_directories(shared);
  const fs::path record = f.dir / "store" / "t1.1.wall.jsonl";
  fs::create_directories(record.parent_path());
  pin->record_walls(quorb_boundary::step::Record::in(record), {{shared, false}});
  const auto lines = [&record] {
    std::vector<nlohmann::ordered_json> out;
    std::istringstream in(fs::exists(record) ? test_support::read_text(record) : std::string());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  };
  f.dir.write("task/.gitattributes", "*.txt filter=f\n");
  f.dir.write("task/b.txt", "change\n");
  ASSERT_TRUE(local::git_run(f.task, {"add", "-A"}));
  f.dir.write("task/c.txt", "more\n");
  ASSERT_TRUE(local::git_run(f.task, {"add", "-A"}));
  auto plans = lines();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0]["program"], "/bin/sh");
  EXPECT_EQ(plans[0]["network"], "loopback");
  const auto has = [](const nlohmann::ordered_json& plan, const fs::path& path, std::string_view why) {
    const auto& mounts = plan["mounts"];
    return std::any_of(mounts.begin(), mounts.end(), [&](const auto& mount) {
      return mount["path"] == fs::canonical(path).string() && mount["why"] == why;
    });
  };
  EXPECT_TRUE(has(plans[0], shared, "settings")) << plans[0].dump();
  EXPECT_TRUE(has(plans[0], f.task, "checkout")) << plans[0].dump();
  ASSERT_TRUE(local::git_run(f.task, {"commit", "-q", "-m", "change"}));
  const fs::path checked = f.dir / "checked";
  fs::create_directory(checked);
  ASSERT_TRUE(local::git_run(f.task, {"worktree", "add", "--detach", checked.string(), "HEAD"}));
  plans = lines();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_TRUE(has(plans[1], checked, "checkout")) << plans[1].dump();
}

// Neither a program of git's that the product starts on the worktree nor the
// person's hook reads a credential of the repository's or the home's configuration,
// nor of a file either includes, as root and as an unprivileged user: each reads git's
// configuration as the wall gives it, where the person's name still is.
TEST(GitWall, NeitherAProgramOfGitsNorThePersonsHookReadsACredentialOfGitsConfiguration) {
  REQUIRE_SANDBOX();
  for (const bool nobody : {false, true}) {
    if (nobody && ::geteuid() != 0) continue;
    SCOPED_TRACE(nobody ? "as an unprivileged user" : "as this user");
    WallBench f;
    f.dir.write(".gitconfig",
                "[user]\n\tname = Pat Person\n[github]\n\ttoken = CANARY-github\n"
                "[url \"https://x-access-token:CANARY-insteadof@github.com/\"]\n\tinsteadOf = https://github.com/\n"
                "[include]\n\tpath = .gitconfig.inc\n");
    f.dir.write(".gitconfig.inc", "[hub]\n\toauthtoken = CANARY-hub\n");
    const fs::path common = f.app / ".git";
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"http.https://github.com/.extraheader", "AUTHORIZATION: basic CANARY-checkout"},
             {"remote.upstream.url", "https://x-access-token:CANARY-url@github.com/o/r.git"},
             {"include.path", "config.local"},
             {"filter.reader.clean", (f.person_bin / "reader").string()}}) {
      run_git(f.app, {"config", key, value});
    }
    f.dir.write("app/.git/config.local", "[sendemail]\n\tsmtpPass = CANARY-smtp\n");
    // How many canaries it reads of git's configuration, and the person's name.
    const std::string reads = fmt::format(
        "{{ cat \"$GIT_DIR/config\" '{0}/config' '{0}/config.local' \"$HOME/.gitconfig\" \"$HOME/.gitconfig.inc\"; "
        "git config --list --show-origin; git remote get-url upstream; }} 2>/dev/null | grep -c CANARY\n"
        "git config user.name\n",
        common.string());
    test_support::fake_program(f.person_bin, "reader", "cat > /dev/null\n" + reads);
    test_support::fake_program(common / "hooks", "pre-commit", reads + "exit 1\n");
    f.dir.write("task/.gitattributes", "*.txt filter=reader\n");
    f.dir.write("task/b.txt", "change\n");
    const auto user = f.as(nobody ? std::optional<uid_t>(kNobody) : std::nullopt);
    ASSERT_TRUE(!user || user->ok());
    auto pin = f.pin();
    ASSERT_TRUE(pin);
    auto added = local::git_run(f.task, {"add", "-A"});
    ASSERT_TRUE(added) << added.error().text;
    EXPECT_EQ(run_git(f.task, {"cat-file", "blob", ":b.txt"}), "0\nPat Person\n");
    auto hook = pin->person_hook("pre-commit", {}, "", {});
    ASSERT_FALSE(hook);
    EXPECT_EQ(hook.error().kind, local::GitError::Kind::refused_by_hook) << hook.error().text;
    EXPECT_NE(hook.error().text.find(": 0\nPat Person"), std::string::npos) << hook.error().text;
    EXPECT_EQ(hook.error().text.find("CANARY"), std::string::npos) << hook.error().text;
  }
}

// The commands that talk to a remote run from the pin's own folder, so that the
// program they start for the remote (here ssh) starts there, not among the agent's
// files; against a real remote they work as before.
TEST(GitPin, TheRemoteCommandsStartTheirProgramsOutsideTheWorktree) {
  PinBench f;
  const fs::path seen = f.dir / "ssh-ran-in";
  const fs::path ssh = test_support::fake_program(f.dir / "bin", "record-ssh",
                                                  "pwd >> '" + seen.string() + "'\nexit 1\n");
  run_git(f.dir.path(), {"init", "-q", "--bare", (f.dir / "origin.git").string()});
  run_git(f.app, {"remote", "add", "origin", (f.dir / "origin.git").string()});
  run_git(f.app, {"remote", "add", "far", "ssh://127.0.0.1/r.git"});
  run_git(f.app, {"config", "core.sshCommand", ssh.string()});
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  for (const std::vector<std::string>& call : std::vector<std::vector<std::string>>{
           {"fetch", "-q", "far"}, {"push", "-q", "far", "HEAD:refs/heads/t"}, {"ls-remote", "far"}}) {
    EXPECT_FALSE(local::git_run(f.task, call)) << call[0];
    // However often git tried the remote, ssh started in the pin's folder each time.
    std::istringstream ran(test_support::read_text(seen));
    std::size_t starts = 0;
    for (std::string line; std::getline(ran, line); ++starts) EXPECT_EQ(line, pin->outside().string()) << call[0];
    EXPECT_GT(starts, 0u) << call[0];
    fs::remove(seen);
  }
  ASSERT_TRUE(local::git_run(f.task, {"push", "-q", "origin", "HEAD:refs/heads/t"}));
  ASSERT_TRUE(local::git_run(f.task, {"fetch", "-q", "origin"}));
  EXPECT_EQ(run_git(f.task, {"rev-parse", "origin/t"}), run_git(f.task, {"rev-parse", "HEAD"}));
  EXPECT_TRUE(fs::is_empty(pin->outside()));
  EXPECT_FALSE(pin->changed());
}

// The person's editor (GIT_EDITOR, which outweighs the core.editor a call names) never
// starts in the worktree, where it would load what the agent left there: the
// landing's continued rebase ends with the message as it was.
TEST(GitPin, ThePersonsEditorNeverStartsInTheWorktree) {
  PinBench f;
  f.dir.write("app/a.txt", "main's\n");
  run_git(f.app, {"commit", "-q", "-am", "main's"});
  f.dir.write("task/a.txt", "work's\n");
  run_git(f.task, {"commit", "-q", "-am", "work's"});
  f.env.set("GIT_EDITOR", f.canary.string()).set("GIT_SEQUENCE_EDITOR", f.canary.string());
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  EXPECT_FALSE(local::git_run(f.task, {"rebase", "-q", "main"}));
  f.dir.write("task/a.txt", "both\n");
  run_git(f.task, {"add", "-A"});
  auto continued = local::git_run(f.task, {"-c", "core.editor=true", "rebase", "--continue"});
  EXPECT_TRUE(continued) << continued.error().text;
  EXPECT_FALSE(fs::exists(f.canary_ran)) << "the person's editor ran in the worktree";
  EXPECT_EQ(run_git(f.task, {"log", "-1", "--format=%s"}), "work's\n");
  EXPECT_FALSE(pin->changed());
}

// A repository the agent nests in its worktree, with a filter of its own in its
// configuration and a `.gitmodules` entry that asks git to look inside it: the
// product's calls that compare the worktree start nothing of its configuration,
// and still see its commit.
TEST(GitPin, ANestedRepositorysOwnFiltersNeverStart) {
  PinBench f;
  const fs::path nested = f.task / "vendor/lib";
  fs::create_directories(nested);
  run_git(nested, {"init", "-q"});
  f.dir.write("task/vendor/lib/.gitattributes", "* filter=own\n");
  f.dir.write("task/vendor/lib/lib.txt", "lib\n");
  run_git(nested, {"add", "-A"});
  run_git(nested, {"commit", "-q", "-m", "lib"});
  run_git(nested, {"config", "filter.own.clean", f.canary.string()});
  run_git(nested, {"config", "filter.own.smudge", f.canary.string()});
  // The person's git goes into submodules, this one among them.
  run_git(f.app, {"config", "submodule.recurse", "true"});
  run_git(f.app, {"config", "submodule.lib.active", "true"});
  f.dir.write("task/.gitmodules", "[submodule \"lib\"]\n\tpath = vendor/lib\n\turl = ./lib\n\tignore = none\n");
  auto pin = f.pin();
  ASSERT_TRUE(pin);
  run_git(f.task, {"add", "-A"});
  auto when = fs::last_write_time(nested / "lib.txt");
  for (const std::vector<std::string>& call : std::vector<std::vector<std::string>>{
           {"status", "--porcelain"},
           {"diff"},
           {"diff", "HEAD"},
           {"diff-index", "HEAD"},
           {"diff-files"},
           {"diff", "--quiet", "HEAD"},
           // The evidence judge's quiet words before its status.
           {"--no-optional-locks", "-c", "diff.autoRefreshIndex=false", "-c", "gc.auto=0", "status", "--porcelain"}}) {
    // Each call finds the file's times changed, so that git would read it again.
    when += std::chrono::seconds(7);
    fs::last_write_time(nested / "lib.txt", when);
    (void)local::git_run(f.task, call);
    EXPECT_FALSE(fs::exists(f.canary_ran)) << call[0] << " started the nested repository's filter";
  }
  // The delegate's question of the worktree's Git state goes through the same runner.
  {
    const quorb_delegate::host_git::Use delegate_git(&local::delegate_git);
    when += std::chrono::seconds(7);
    fs::last_write_time(nested / "lib.txt", when);
    const quorb_delegate::ops::Capture status = quorb_delegate::ops::run_within(
        std::nullopt, "op_0", quorb_delegate::ops::Operation::git(".", quorb_delegate::ops::GitQuery::status()),
        quorb_delegate::ops::Scope::make(f.task, std::nullopt));
    EXPECT_EQ(status.exit, std::optional<std::int32_t>(0)) << status.output;
    EXPECT_NE(status.output.find("vendor/lib"), std::string::npos) << status.output;
    EXPECT_FALSE(fs::exists(f.canary_ran)) << "the delegate's git status started the nested repository's filter";
  }
  // A commit of it, and the checkouts that would go into it.
  run_git(f.task, {"commit", "-q", "-m", "the agent's library"});
  for (const std::vector<std::string>& call : std::vector<std::vector<std::string>>{
           {"reset", "-q", "--hard", "HEAD"}, {"checkout", "-q", "HEAD", "--", "."}}) {
    fs::remove_all(nested / "lib.txt");
    (void)local::git_run(f.task, call);
    EXPECT_FALSE(fs::exists(f.canary_ran)) << call[0] << " went into the nested repository";
  }
  EXPECT_FALSE(pin->changed());
}

}  // namespace
}  // namespace quorb_local_git_wall_test
