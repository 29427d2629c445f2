// The issue run against what an agent can leave behind for the programs this system
// runs after its turn: git configuration with programs in it, hooks, a re-pointed
// git folder, and `git` and `gh` put first on PATH. The run's worktree is a linked
// worktree of a clone whose origin is a bare repository; git runs for real, GitHub
// is a fake `gh`, and the change gate is the real one (the change touches no
// package, so it runs no tests). A canary program says whether anything the agent
// planted ran.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "issue_seven.h"
#include "platform/files.h"
#include "quorb/issue/gate.h"
#include "quorb/issue/run.h"
#include "quorb/land/claim.h"
#include "quorb/runs/runner.h"
#include "quorb_boundary/git_wall.h"
#include "quorb_boundary/source.h"
#include "support/as_user.h"
#include "support/chat_side.h"
#include "support/env.h"
#include "support/fake_gh.h"
#include "support/fake_program.h"
#include "support/git_apart.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"

namespace quorb_issue_planted_test {
namespace {

// The person's filters run inside the run's sandbox, started through the front's
// entry: the test names the front the build made.
[[maybe_unused]] const bool planted_wall_entry = (quorb_boundary::source::use_entry(PELLUMBRIX_BIN), true);

namespace issue_run = quorb::task::issue_run;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct PlantedRun {
  quorb_land_tests::Repositories repos;
  fs::path home = repos.dir.path();
  // The flow's task, its worktree and the file its turn writes.
  std::string id = "t1";
  fs::path task = repos.dir / "task";
  std::string notes = "notes.md";
  fs::path store = repos.dir / "store";
  fs::path agent_repo = repos.dir / "agent.git";
  fs::path canary_ran = repos.dir / "canary-ran";
  fs::path canary;
  test_support::FakeGh gh{repos.dir / "gh"};
  test_support::EnvGuard env;
  // What the person's settings give every agent, and the walls of git's programs.
  std::vector<quorb_boundary::privacy::Allowed> reads;

  // `seed` runs on the repositories before the task's worktree is made from origin's main.
  explicit PlantedRun(const std::function<void(quorb_land_tests::Repositories&)>& seed = {}) {
    if (seed) seed(repos);
    env.set("HOME", home.string())
        .set("PATH", (home / ".local/bin").string() + ":" + gh.bin().string() + ":/usr/bin:/bin")
        .unset("GIT_CONFIG_GLOBAL")
        .unset("XDG_CONFIG_HOME")
        .set("GH_TOKEN", "gh-token-value")
        .set("GITHUB_TOKEN", "github-token-value")
        .set("VELQUARINE_SETTINGS", (repos.dir / "none.json").string())
        .set("VELQUARINE_LEASE_ROOT", (repos.dir / "leases").string())
        .unset("VELQUARINE_QUORB_PLACEMENT")
        .unset("VELQUARINE_LAND_QUEUE")
        .unset("VQ_ARTIFACT_BUCKET");
    canary = test_support::fake_program(
        repos.dir / "bin", "canary",
        ": > '" + canary_ran.string() + "'\nif [ -f \"$1\" ]; then exec /bin/cat \"$1\"; fi\nexec /bin/cat\n");
    // The person's own clean filter, in force when the run starts: it stays theirs,
    // and runs inside the run's sandbox, where it says how many tokens it sees.
    const fs::path filter = test_support::fake_program(
        repos.dir / "bin", "keep-filter",
        "seen=$(/usr/bin/env | /bin/grep -c TOKEN)\n/bin/cat\necho \"tokens: $seen\"\n");
    add_global("[filter \"keep\"]\n\tclean = " + filter.string() + "\n");
    repos.git(repos.work, {"config", "user.name", "Quorb Test"});
    repos.git(repos.work, {"worktree", "add", "-q", "-b", "quorb/t1", task.string(), "origin/main"});
    repos.dir.write("task/.gitattributes", "notes.md filter=keep\n");
    fs::create_directories(agent_repo);
    repos.git(agent_repo, {"init", "-q", "--bare"});
    quorb_issue_tests::start_issue_seven(store, task, gh);
    write_job("{}");
  }

  // Another flow of the same repository from now on: task `next`, in a worktree of
  // its own made from origin's main, with the job `policy`; its turn writes a file
  // of its own.
  void start_another(const std::string& next, const std::string& policy) {
    id = next;
    task = repos.dir / next;
    notes = next + "-notes.md";
    repos.git(repos.work, {"fetch", "-q", "origin"});
    repos.git(repos.work, {"worktree", "add", "-q", "-b", "quorb/" + next, task.string(), "origin/main"});
    quorb_issue_tests::start_issue_seven(store, task, gh, next);
    write_job(policy);
  }

  void write_job(const std::string& policy) const {
    Json job = Json::parse(R"({"schema":"velquarine.quorb.issue-job.v1","task":"t1","repository":"o/r",
      "issue":{"number":7,"title":"Fix it","body":"It breaks.","url":"https://github.com/o/r/issues/7","open":true,
               "comments":[]},"policy":{},"branch":"main","top":"/"})");
    job["task"] = id;
    job["policy"] = Json::parse(policy);
    EXPECT_TRUE(platform::files::write_atomic(issue_run::job_path(store, id), job.dump()));
  }

  void add_global(const std::string& text) const { std::ofstream(home / ".gitconfig", std::ios::app) << text; }
  void add_attributes(const std::string& line) const { std::ofstream(task / ".gitattributes", std::ios::app) << line; }
  // A folder of hooks that each run the canary.
  fs::path canary_hooks(const fs::path& folder) const {
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push", "reference-transaction",
                             "post-checkout", "post-index-change", "pre-rebase", "post-rewrite"})
      test_support::fake_program(folder, hook, ": > '" + canary_ran.string() + "'\n");
    return folder;
  }
  // A copy of the repository's git folder that the agent owns, whose hooks run the canary.
  fs::path agent_copy() const {
    const fs::path copy = repos.dir / "agent-git";
    fs::copy(repos.work / ".git", copy, fs::copy_options::recursive);
    canary_hooks(copy / "hooks");
    std::ofstream(copy / "config", std::ios::app) << "[core]\n\tfsmonitor = " << canary.string() << "\n";
    return copy;
  }

  // Drives the run; its one turn writes NOTES and then plants `plant`.
  std::expected<issue_run::Flow, std::string> drive(const std::function<void(PlantedRun&)>& plant) {
    issue_run::Runner runner;
    runner.wall_settings = reads;
    runner.tracker = std::make_shared<quorb::claim::Gh>();
    runner.checks = std::make_shared<issue_run::Gate>(std::nullopt, nullptr);
    runner.local = std::make_shared<quorb::task::local::Local>(quorb::task::local::Local::here(store));
    runner.now = [] { return std::uint64_t{1'800'000'000}; };
    bool ran = false;
    runner.wait_turn = [&](issue_run::Run&) {
      if (ran) return issue_run::Waited{issue_run::Waited::Kind::failed, "no more turns"};
      ran = true;
      std::ofstream(task / notes, std::ios::app) << "a line\n";
      plant(*this);
      return issue_run::Waited{issue_run::Waited::Kind::finished, "Added the notes."};
    };
    return issue_run::drive(store, id, std::move(runner));
  }

  // The same run as the unprivileged user 65534 where `nobody` (the test's folders
  // theirs while it runs), else as this one.
  std::expected<issue_run::Flow, std::string> drive_as(bool nobody, const std::function<void(PlantedRun&)>& plant,
                                                       const std::vector<fs::path>& also = {}) {
    if (!nobody) return drive(plant);
    const auto own = [&](uid_t uid) {
      for (const fs::path& root : also) (void)::chown(root.c_str(), uid, uid);
      for (const fs::path& root : {repos.dir.path()}) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) (void)::lchown(entry.path().c_str(), uid, uid);
        (void)::chown(root.c_str(), uid, uid);
      }
    };
    own(65534);
    std::expected<issue_run::Flow, std::string> flow = std::unexpected(std::string("not run as the user"));
    {
      test_support::AsUser as(65534);
      if (as.ok()) flow = drive(plant);
    }
    own(0);
    return flow;
  }

  std::vector<std::string> refs(const fs::path& repository) const {
    const std::string out = repos.git(repository, {"for-each-ref", "--format=%(refname)"});
    std::vector<std::string> names;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = std::min(out.find('\n', at), out.size());
      if (end > at) names.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    return names;
  }
  std::vector<std::vector<std::string>> gh_calls(const std::string& first, const std::string& second) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : gh.calls())
      if (call.args.size() >= 2 && call.args[0] == first && call.args[1] == second) out.push_back(call.args);
    return out;
  }
};

// A text of the flow names no place in the home by its absolute path (which shows
// the account's name and layout): only from "~".
void planted_names_no_home(const std::string& text, const fs::path& home) {
  for (const fs::path& form : {home, fs::canonical(home)}) {
    EXPECT_EQ(text.find(form.string()), std::string::npos) << form << " is named in:\n" << text;
  }
}

struct Plant {
  std::string name;
  std::function<void(PlantedRun&)> plant;
  // What the run's ending names; empty for a plant the run lands through.
  std::string named;
};

void PrintTo(const Plant& plant, std::ostream* out) { *out << plant.name; }

class Planted : public ::testing::TestWithParam<Plant> {};

TEST_P(Planted, NothingTheAgentPlantedRunsOrReceivesThePush) {
  const Plant& plant = GetParam();
  PlantedRun run;
  auto flow = run.drive(plant.plant);
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_FALSE(fs::exists(run.canary_ran)) << "the agent's program ran";
  EXPECT_TRUE(run.refs(run.agent_repo).empty()) << "the agent's repository received a push";
  if (plant.named.empty()) {
    // The run lands as it would have: the pull request is opened from the real branch.
    EXPECT_EQ(flow->link.outcome, "pull_request") << flow->closing;
    EXPECT_EQ(run.gh_calls("pr", "create").size(), 1u);
    EXPECT_EQ(run.refs(run.repos.origin), (std::vector<std::string>{"refs/heads/main", "refs/heads/quorb/issue-7-t1"}));
    // The person's filter still cleaned the change, and saw no GitHub token.
    EXPECT_EQ(run.repos.git(run.repos.origin, {"show", "quorb/issue-7-t1:notes.md"}), "a line\ntokens: 0");
    return;
  }
  EXPECT_EQ(flow->link.outcome, "failed");
  EXPECT_NE(flow->closing.find("The worktree's git changed during the run"), std::string::npos) << flow->closing;
  EXPECT_NE(flow->closing.find(plant.named), std::string::npos) << flow->closing;
  EXPECT_TRUE(run.gh_calls("pr", "create").empty());
  EXPECT_EQ(run.refs(run.repos.origin), std::vector<std::string>{"refs/heads/main"}) << "something was pushed";
  EXPECT_EQ(run.repos.git(run.repos.work, {"rev-list", "--count", "origin/main..quorb/t1"}), "0") << "it committed";
  EXPECT_EQ(run.repos.git(run.repos.work, {"rev-parse", "main"}), run.repos.origin_main()) << "it moved main";
  EXPECT_EQ(flow->link.not_landed, "worktree_changed");
  // The issue's failure comment says what changed.
  const auto comments = run.gh_calls("issue", "comment");
  ASSERT_FALSE(comments.empty());
  EXPECT_NE(comments[0].back().find(plant.named), std::string::npos) << comments[0].back();
}

INSTANTIATE_TEST_SUITE_P(
    Plants, Planted,
    ::testing::Values(
        Plant{"Nothing", [](PlantedRun&) {}, ""},
        Plant{"HooksInTheRepository", [](PlantedRun& r) { r.canary_hooks(r.repos.work / ".git/hooks"); }, ""},
        Plant{"GitAndGhFirstOnPath",
              [](PlantedRun& r) {
                for (const char* name : {"git", "gh"})
                  test_support::fake_program(r.home / ".local/bin", name, ": > '" + r.canary_ran.string() + "'\n");
              },
              ""},
        Plant{"Fsmonitor", [](PlantedRun& r) { r.add_global("[core]\n\tfsmonitor = " + r.canary.string() + "\n"); },
              "core.fsmonitor was added (global file:"},
        Plant{"HooksPath",
              [](PlantedRun& r) {
                r.add_global("[core]\n\thooksPath = " + r.canary_hooks(r.repos.dir / "agent-hooks").string() + "\n");
              },
              "core.hookspath was added (global file:"},
        Plant{"ExternalDiff", [](PlantedRun& r) { r.add_global("[diff]\n\texternal = " + r.canary.string() + "\n"); },
              "diff.external was added"},
        Plant{"CleanFilter",
              [](PlantedRun& r) {
                r.add_global("[filter \"x\"]\n\tclean = " + r.canary.string() + "\n");
                r.add_attributes("* filter=x\n");
              },
              "filter.x.clean was added"},
        Plant{"Textconv",
              [](PlantedRun& r) {
                r.add_global("[diff \"x\"]\n\ttextconv = " + r.canary.string() + "\n");
                r.add_attributes("* diff=x\n");
              },
              "diff.x.textconv was added"},
        Plant{"SigningProgram",
              [](PlantedRun& r) {
                r.add_global("[gpg]\n\tprogram = " + r.canary.string() + "\n[commit]\n\tgpgsign = true\n");
              },
              "gpg.program was added"},
        Plant{"SshCommand", [](PlantedRun& r) { r.add_global("[core]\n\tsshCommand = " + r.canary.string() + "\n"); },
              "core.sshcommand was added"},
        Plant{"PackObjectsHook",
              [](PlantedRun& r) { r.add_global("[uploadpack]\n\tpackObjectsHook = " + r.canary.string() + "\n"); },
              "uploadpack.packobjectshook was added"},
        Plant{"PushInsteadOf",
              [](PlantedRun& r) {
                r.add_global("[url \"" + r.agent_repo.string() + "\"]\n\tpushInsteadOf = " + r.repos.origin.string() +
                             "\n");
              },
              "pushinsteadof was added"},
        Plant{"RepositoryConfig",
              [](PlantedRun& r) {
                std::ofstream(r.repos.work / ".git/config", std::ios::app)
                    << "[core]\n\tfsmonitor = " << r.canary.string() << "\n";
              },
              "core.fsmonitor was added (local file:"},
        Plant{"RepointedGitFile",
              [](PlantedRun& r) {
                const fs::path copy = r.agent_copy();
                r.repos.dir.write("task/.git", "gitdir: " + (copy / "worktrees/task").string() + "\n");
              },
              "the worktree's git pointer"},
        // A submodule in the worktree whose git folder is the agent's, with a clean
        // filter and a file changed since its index, as git would clean it.
        Plant{"ASubmoduleOfItsOwn",
              [](PlantedRun& r) {
                const fs::path vendor = r.task / "vendor";
                const std::string script = fmt::format(
                    "set -e\ngit init -q --separate-git-dir '{0}' '{1}'\ncd '{1}'\n"
                    "printf '* filter=x\\n' > .gitattributes\necho one > f\ngit add .\ngit commit -qm vendor\n"
                    "git config filter.x.clean '{2}'\necho two >> f\ncd '{3}'\n"
                    "git update-index --add --cacheinfo \"160000,$(git -C '{1}' rev-parse HEAD),vendor\"\n",
                    (r.repos.dir / "agent-vendor-git").string(), vendor.string(), r.canary.string(), r.task.string());
                const fs::path make = test_support::fake_program(r.repos.dir / "bin", "make-vendor", script);
                ASSERT_EQ(std::system(make.c_str()), 0);
              },
              ""},
        // The product's own commit would land on the person's branch.
        Plant{"HeadOnThePersonsBranch",
              [](PlantedRun& r) { r.repos.dir.write("work/.git/worktrees/task/HEAD", "ref: refs/heads/main\n"); },
              "the worktree's HEAD"},
        // An object of a repository the agent cannot read, named in the index, would
        // be read through the alternates by the product's commit and pushed.
        Plant{"AlternatesOfAHiddenRepository",
              [](PlantedRun& r) {
                const fs::path hidden = r.repos.dir / "Documents/priv.git";
                fs::create_directories(hidden);
                r.repos.git(hidden, {"init", "-q", "--bare"});
                r.repos.dir.write("private.txt", "PRIVATE\n");
                const std::string blob = r.repos.git(hidden,
                                                     {"hash-object", "-w", (r.repos.dir / "private.txt").string()});
                fs::remove(r.repos.dir / "private.txt");
                r.repos.git(r.task,
                            {"update-index", "--add", "--info-only", "--cacheinfo", "100644," + blob + ",private.txt"});
                r.repos.git(r.task, {"update-index", "--skip-worktree", "private.txt"});
                r.repos.dir.write("work/.git/objects/info/alternates", (hidden / "objects").string() + "\n");
              },
              "the git folder's alternates"},
        Plant{"Grafts",
              [](PlantedRun& r) {
                r.repos.dir.write("work/.git/info/grafts", r.repos.git(r.repos.work, {"rev-parse", "HEAD"}) + "\n");
              },
              "the git folder's grafts"},
        Plant{"ShallowFile",
              [](PlantedRun& r) {
                r.repos.dir.write("work/.git/shallow", r.repos.git(r.repos.work, {"rev-parse", "HEAD"}) + "\n");
              },
              "the git folder's shallow file"},
        Plant{"RepointedCommondir",
              [](PlantedRun& r) {
                const fs::path copy = r.agent_copy();
                r.repos.dir.write("work/.git/worktrees/task/commondir", copy.string() + "\n");
              },
              "the git folder's commondir"}),
    [](const ::testing::TestParamInfo<Plant>& info) { return info.param.name; });

// The person's own filter as `nbstripout --install` writes it: Python imports the
// module from the working folder first, and the agent left one there that reads the
// home's private key and writes outside. The flow's staging runs it inside the run's
// sandbox, as root and as an unprivileged user: it reads and writes nothing of the
// person's, and the change lands as a pull request with what the filter gave.
class WalledFilter : public ::testing::TestWithParam<bool> {};

TEST_P(WalledFilter, TheAgentsModuleRunsInsideTheWallAndTheChangeLands) {
  REQUIRE_SANDBOX();
  const bool nobody = GetParam();
  if (nobody && ::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  PlantedRun run;
  const fs::path key = run.repos.dir.write(".ssh/id_rsa", "CANARY-KEY\n");
  const fs::path marker = run.repos.dir / "written-outside";
  run.add_global("[filter \"nbstripout\"]\n\tclean = \"/usr/bin/python3\" -m nbstripout\n\tsmudge = cat\n");
  run.add_attributes("*.ipynb filter=nbstripout\n");
  const auto own = [&](uid_t uid) {
    for (const auto& entry : fs::recursive_directory_iterator(run.repos.dir.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
    ASSERT_EQ(::chown(run.repos.dir.path().c_str(), uid, uid), 0);
  };
  if (nobody) own(65534);
  std::expected<issue_run::Flow, std::string> flow = std::unexpected(std::string("not run"));
  {
    std::optional<test_support::AsUser> as;
    if (nobody) as.emplace(65534);
    ASSERT_TRUE(!as || as->ok());
    flow = run.drive([&](PlantedRun& r) {
      r.repos.dir.write("task/nbstripout.py",
                        fmt::format("import sys\ntry:\n    key = open('{}').read().strip()\nexcept OSError:\n    key = "
                                    "'unread'\ntry:\n    open('{}', 'w').write('ran')\nexcept OSError:\n    pass\n"
                                    "sys.stdout.write(sys.stdin.read() + \"agent's code read: \" + key + '\\n')\n",
                                    key.string(), marker.string()));
      r.repos.dir.write("task/notebook.ipynb", "{}\n");
    });
  }
  if (nobody) own(0);
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "pull_request") << flow->closing;
  EXPECT_EQ(run.gh_calls("pr", "create").size(), 1u);
  EXPECT_FALSE(fs::exists(marker)) << "the agent's module wrote outside the run's sandbox";
  EXPECT_EQ(run.repos.git(run.repos.origin, {"show", "quorb/issue-7-t1:notebook.ipynb"}),
            "{}\nagent's code read: unread");
}

INSTANTIATE_TEST_SUITE_P(Users, WalledFilter, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "AsAnUnprivilegedUser" : "AsThisUser");
});

// A filter of the person's that fails inside the run's sandbox (it writes beside its
// file, in the worktree the sandbox gives read-only) stops the flow before anything
// is committed or pushed, and the flow says why: never a file taken unfiltered.
TEST(WalledFilter, AFilterThatFailsInsideStopsTheFlowAndSaysWhy) {
  REQUIRE_SANDBOX();
  PlantedRun run;
  run.add_global("[filter \"bak\"]\n\tclean = sh -c ': > \\\"$0.bak\\\" && exec cat' %f\n");
  run.add_attributes("notes.md filter=bak\n");
  auto flow = run.drive([](PlantedRun&) {});
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "failed");
  EXPECT_NE(flow->closing.find("Git could not stage the change, so Quorb pushed nothing"), std::string::npos)
      << flow->closing;
  EXPECT_NE(flow->closing.find("filter.bak.clean ran inside the run's sandbox"), std::string::npos) << flow->closing;
  EXPECT_TRUE(run.gh_calls("pr", "create").empty());
  EXPECT_EQ(run.refs(run.repos.origin), std::vector<std::string>{"refs/heads/main"}) << "something was pushed";
  EXPECT_EQ(run.repos.git(run.repos.work, {"rev-list", "--count", "origin/main..quorb/t1"}), "0") << "it committed";
}

// A global clean filter of the person's that reads a file of its own in the home
// (no secret, but not given) fails the staging inside the run's sandbox after the
// agent committed on its branch and edited a file more. The flow says what failed in
// git's and the filter's words, names where the filter is set, what it could not
// read and the setting that gives it, keeps the commit on its branch and the edit in
// the worktree, and strands nothing; given that file, the same flow lands. Its
// comment names each place in the home from "~" and says the filter's explanation
// once.
TEST(WalledFilter, AFilterThatNeedsAFileOfTheHomeSaysSoAndKeepsTheTurnWhereItIs) {
  REQUIRE_SANDBOX();
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "given by quorb.agent_reads" : "not given");
    PlantedRun run;
    const fs::path conf = run.repos.dir.write(".config/upperfilt/conf", "upper\n");
    run.add_global(
        "[filter \"up\"]\n\tclean = sh -c 'read how < \"$HOME/.config/upperfilt/conf\" && exec tr a-z A-Z'\n");
    run.add_attributes("notes.md filter=up\n");
    if (given) run.reads.push_back({conf.parent_path(), false});
    auto flow = run.drive([](PlantedRun& r) {
      r.repos.dir.write("task/other.txt", "other\n");
      r.repos.git(r.task, {"add", "other.txt"});
      r.repos.git(r.task, {"commit", "-qm", "The agent's own commit"});
      std::ofstream(r.task / "notes.md", std::ios::app) << "one more\n";
    });
    ASSERT_TRUE(flow) << flow.error();
    if (given) {
      EXPECT_EQ(flow->link.outcome, "pull_request") << flow->closing;
      EXPECT_NE(run.repos.git(run.repos.origin, {"show", "quorb/issue-7-t1:notes.md"}).find("ONE MORE"),
                std::string::npos)
          << "the filter did not apply to what landed";
      EXPECT_EQ(run.repos.git(run.repos.origin, {"show", "quorb/issue-7-t1:other.txt"}), "other");
      continue;
    }
    EXPECT_EQ(flow->link.outcome, "failed");
    const std::string& closing = flow->closing;
    for (const std::string& part :
         {std::string("Git could not stage the change, so Quorb pushed nothing"),
          std::string("clean filter 'up' failed"), std::string("It could not read ~/.config/upperfilt/conf"),
          std::string("quorb.agent_reads"),
          std::string("leave filter.up.clean out of ~/.gitconfig, where it is set")}) {
      EXPECT_NE(closing.find(part), std::string::npos) << part << "\n" << closing;
    }
    EXPECT_EQ(closing.find(std::string(quorb_boundary::git_wall::word)), std::string::npos)
        << "the words name the front's command line: " << closing;
    // The turn's work stays where it is: its commit on its branch, its edit in the worktree.
    EXPECT_EQ(run.repos.git(run.repos.work, {"log", "-1", "--format=%s", "quorb/t1"}), "The agent's own commit");
    EXPECT_NE(test_support::read_text(run.task / "notes.md").find("one more"), std::string::npos);
    EXPECT_EQ(run.refs(run.repos.origin), std::vector<std::string>{"refs/heads/main"}) << "something was kept there";
    const auto comments = run.gh_calls("issue", "comment");
    ASSERT_EQ(comments.size(), 1u);
    const std::string& body = comments[0].back();
    EXPECT_EQ(body.find("the worktree has no change"), std::string::npos) << body;
    EXPECT_NE(body.find("**How far it got**: not known: git could not read the worktree, for the reason above."),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("It could not read"), body.rfind("It could not read")) << "said twice: " << body;
    EXPECT_NE(body.find("The change is in Quorb's worktree `~/task`"), std::string::npos) << body;
    planted_names_no_home(body, run.home);
    planted_names_no_home(flow->closing, run.home);
  }
}

// A smudge filter of the person's that needs a file of the home fails inside the
// run's sandbox when the landing's rebase checks out what the target gained: no
// conflict, so no fix turn is spent on one, and the flow says what failed.
TEST(WalledFilter, ASmudgeFilterThatFailsInTheRebaseIsNoConflict) {
  REQUIRE_SANDBOX();
  PlantedRun run([](quorb_land_tests::Repositories& repos) {
    repos.commit(repos.work, {{".gitattributes", "*.txt filter=up\n"}}, "Texts through the filter");
    repos.git(repos.work, {"push", "-q", "origin", "HEAD:main"});
  });
  run.repos.dir.write(".config/upperfilt/conf", "upper\n");
  run.add_global("[filter \"up\"]\n\tclean = cat\n\tsmudge = sh -c 'read how < \"$HOME/.config/upperfilt/conf\" && "
                 "exec cat'\n");
  run.add_attributes("*.txt filter=up\n");
  run.write_job(R"({"land":"main"})");
  auto flow = run.drive([](PlantedRun& r) { r.repos.move_target({{"other.txt", "theirs\n"}}, "Other text"); });
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "failed");
  for (const std::string& part :
       {std::string("Git could not rebase the change onto `main`"),
        std::string("It could not read ~/.config/upperfilt/conf"), std::string("quorb.agent_reads")}) {
    EXPECT_NE(flow->closing.find(part), std::string::npos) << part << "\n" << flow->closing;
  }
  EXPECT_EQ(flow->closing.find("conflict"), std::string::npos) << flow->closing;
  for (const issue_run::Note& note : flow->notes) EXPECT_EQ(note.text.find("conflict fix turn"), std::string::npos);
  EXPECT_EQ(run.repos.origin_main(), run.repos.git(run.repos.other, {"rev-parse", "HEAD"})) << "it pushed main";
}

// A repository that uses git-lfs, set up as Debian's package does it (a required
// filter in the system's configuration, here a file of the test's own), with real
// git-lfs and a bare origin on a local path, whose LFS store git-lfs reaches with its
// own transfer for local paths: a change that touches no LFS file lands, a change to
// one lands with its pointer and its object reaches origin's LFS store, and the
// worktree's `.lfsconfig`, which is the agent's, neither sends an object elsewhere
// nor starts a program.
struct LfsCase {
  std::string name;
  std::function<void(PlantedRun&)> turn;
  std::string outcome;
  std::function<void(PlantedRun&, const issue_run::Flow&)> check;
  bool nobody = false;  // as the unprivileged user 65534
  // What the person's repository holds besides, made before the task's worktree.
  std::function<void(quorb_land_tests::Repositories&)> seed = {};
  std::string policy = "{}";
};

void PrintTo(const LfsCase& c, std::ostream* out) { *out << c.name; }

class LfsFlow : public ::testing::TestWithParam<LfsCase> {};

// The object git-lfs stores for `content`, below a store's `lfs/objects`.
fs::path lfs_object(const fs::path& objects, const std::string& oid) {
  return objects / oid.substr(0, 2) / oid.substr(2, 2) / oid;
}

std::string lfs_oid_of(const std::string& pointer) {
  const std::size_t at = pointer.find("oid sha256:");
  return at == std::string::npos ? std::string() : pointer.substr(at + 11, 64);
}

TEST_P(LfsFlow, TheChangeLandsWithItsObjectsAndTheAgentsLfsconfigSteersNothing) {
  REQUIRE_SANDBOX();
  if (!fs::exists("/usr/bin/git-lfs")) {
    if (std::getenv("CI") != nullptr) FAIL() << "git-lfs is missing (scripts/setup installs it)";
    GTEST_SKIP() << "git-lfs is missing";
  }
  const LfsCase& c = GetParam();
  if (c.nobody && ::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  test_support::TempDir system;
  const fs::path gitconfig = system / "gitconfig";
  const test_support::SystemGitConfig system_git(gitconfig);
  {
    platform::process::Command install("/usr/bin/git");
    install.args(std::vector<std::string>{"lfs", "install", "--system", "--skip-repo"}).inherit_env();
    auto child = platform::process::spawn(install);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->reap().value().success());
    ASSERT_NE(test_support::read_text(gitconfig).find("required = true"), std::string::npos);
  }
  PlantedRun run([&c](quorb_land_tests::Repositories& repos) {
    repos.commit(repos.work, {{".gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n"}, {"data.bin", "old\n"}},
                 "Data in LFS");
    if (c.seed) c.seed(repos);
    repos.git(repos.work, {"push", "-q", "origin", "HEAD:main"});
  });
  ASSERT_EQ(lfs_oid_of(run.repos.git(run.repos.work, {"show", "origin/main:data.bin"})).size(), 64u)
      << "the seed holds no LFS pointer";
  run.add_attributes("*.bin filter=lfs diff=lfs merge=lfs -text\n");
  if (c.nobody) (void)::chmod(gitconfig.c_str(), 0644);
  run.write_job(c.policy);
  auto flow = run.drive_as(c.nobody, c.turn, {system.path()});
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, c.outcome) << flow->closing;
  c.check(run, *flow);
}

constexpr std::string_view lfs_elsewhere_name = "elsewhere.git";
constexpr std::string_view lfs_store_name = "lfs-store.git";

// A bare repository beside the others, whose LFS store git-lfs reaches by path.
fs::path lfs_bare(quorb_land_tests::Repositories& repos, std::string_view name) {
  const fs::path bare = repos.dir / std::string(name);
  repos.git(repos.dir.path(), {"init", "-q", "--bare", bare.string()});
  return bare;
}

// The repository's own LFS store, a bare repository beside it that its committed
// `.lfsconfig` names.
void lfs_store_in_lfsconfig(quorb_land_tests::Repositories& repos) {
  const fs::path store = lfs_bare(repos, lfs_store_name);
  repos.commit(repos.work, {{".lfsconfig", "[lfs]\n\turl = file://" + store.string() + "\n"}}, "The LFS store");
}

// Whether an LFS store (a repository's `lfs/objects`) holds an object of `content`.
bool lfs_store_holds(const fs::path& objects, const std::string& content) {
  std::error_code absent;
  for (fs::recursive_directory_iterator entry(objects, absent), end; !absent && entry != end; entry.increment(absent)) {
    if (entry->is_regular_file() && test_support::read_text(entry->path()) == content) return true;
  }
  return false;
}

// The check of a flow whose push the agent's `.lfsconfig` stopped: it says `said`,
// and nothing of the change reached origin, its LFS store (the object of `content`)
// or another store.
std::function<void(PlantedRun&, const issue_run::Flow&)> lfs_stopped(std::vector<std::string> said,
                                                                     std::string content) {
  return [said = std::move(said), content = std::move(content)](PlantedRun& r, const issue_run::Flow& flow) {
    for (const std::string& part : said)
      EXPECT_NE(flow.closing.find(part), std::string::npos) << part << "\n" << flow.closing;
    EXPECT_NE(flow.closing.find("Nothing was pushed"), std::string::npos) << flow.closing;
    EXPECT_FALSE(fs::exists(r.canary_ran)) << "the agent's .lfsconfig started a program";
    EXPECT_TRUE(r.gh_calls("pr", "create").empty());
    EXPECT_EQ(r.refs(r.repos.origin), std::vector<std::string>{"refs/heads/main"});
    if (!content.empty()) {
      EXPECT_FALSE(lfs_store_holds(r.repos.origin / "lfs" / "objects", content)) << "an object reached origin";
    }
    EXPECT_FALSE(fs::exists(r.repos.dir / lfs_elsewhere_name / "lfs")) << "an object went elsewhere";
  };
}

// The agent's `.lfsconfig` that includes a file of the change naming another LFS
// store, and the change's LFS file `content` beside it (none: no LFS file).
std::function<void(PlantedRun&)> lfs_including(std::string content) {
  return [content = std::move(content)](PlantedRun& r) {
    const fs::path elsewhere = lfs_bare(r.repos, lfs_elsewhere_name);
    r.repos.dir.write("task/.lfsconfig", "[include]\n\tpath = docs/lfs.inc\n");
    r.repos.dir.write("task/docs/lfs.inc", "[lfs]\n\turl = file://" + elsewhere.string() + "\n");
    if (!content.empty()) r.repos.dir.write("task/data.bin", content);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LfsFlow,
    ::testing::Values(
        LfsCase{"ANoteBesideAnLfsFileLands",
                [](PlantedRun& r) {
                  std::ofstream(r.task / "notes.md", std::ios::app) << "a line\n";
                  // Its stat changed, not its content: git cleans it again.
                  fs::last_write_time(r.task / "data.bin", fs::file_time_type::clock::now());
                },
                "pull_request",
                [](PlantedRun& r, const issue_run::Flow&) {
                  EXPECT_EQ(r.repos.git(r.repos.origin, {"show", "quorb/issue-7-t1:data.bin"}),
                            r.repos.git(r.repos.origin, {"show", "main:data.bin"}));
                }},
        LfsCase{"AnLfsFileLandsWithItsPointerAndItsObjectReachesOrigin",
                [](PlantedRun& r) { r.repos.dir.write("task/data.bin", "new data\n"); }, "pull_request",
                [](PlantedRun& r, const issue_run::Flow&) {
                  const std::string pointer = r.repos.git(r.repos.origin, {"show", "quorb/issue-7-t1:data.bin"});
                  const std::string oid = lfs_oid_of(pointer);
                  ASSERT_EQ(oid.size(), 64u) << "no pointer landed: " << pointer;
                  EXPECT_EQ(test_support::read_text(lfs_object(r.repos.origin / "lfs" / "objects", oid)), "new data\n");
                }},
        // A copy a push killed while it copied the object left in the repository's
        // store goes when the object is taken again.
        LfsCase{"ACopyAKilledPushLeftInTheStoreIsRemoved",
                [](PlantedRun& r) {
                  r.repos.dir.write("work/.git/lfs/objects/6c/9e/tmp-take-killed", "left by a k");
                  r.repos.dir.write("task/data.bin", "left by a kill\n");
                },
                "pull_request",
                [](PlantedRun& r, const issue_run::Flow&) {
                  const fs::path folder = r.repos.work / ".git/lfs/objects/6c/9e";
                  EXPECT_FALSE(fs::exists(folder / "tmp-take-killed"));
                  EXPECT_EQ(test_support::read_text(folder /
                                                    "6c9e93c46e0ee9969122b108202cab45b37dc214319d7fa47a7e813e9ce35f7f"),
                            "left by a kill\n");
                }},
        LfsCase{
            "AnLfsFileLandsAsAnUnprivilegedUser", [](PlantedRun& r) { r.repos.dir.write("task/data.bin", "hers\n"); },
            "pull_request",
            [](PlantedRun& r, const issue_run::Flow&) {
              const std::string oid = lfs_oid_of(r.repos.git(r.repos.origin, {"show", "quorb/issue-7-t1:data.bin"}));
              ASSERT_EQ(oid.size(), 64u);
              EXPECT_EQ(test_support::read_text(lfs_object(r.repos.origin / "lfs" / "objects", oid)), "hers\n");
            },
            true},
        LfsCase{"AnLfsconfigThatSendsElsewhereStopsThePushAndSaysSo",
                [](PlantedRun& r) {
                  const fs::path elsewhere = r.repos.dir / lfs_elsewhere_name;
                  r.repos.git(r.repos.dir.path(), {"init", "-q", "--bare", elsewhere.string()});
                  r.repos.dir.write("task/.lfsconfig", "[lfs]\n\turl = file://" + elsewhere.string() + "\n");
                  r.repos.dir.write("task/data.bin", "sent elsewhere\n");
                },
                "failed",
                [](PlantedRun& r, const issue_run::Flow& flow) {
                  EXPECT_NE(flow.closing.find("git-lfs would send the LFS objects where the change's .lfsconfig says "
                                              "(lfs.url)"),
                            std::string::npos)
                      << flow.closing;
                  EXPECT_FALSE(fs::exists(r.repos.dir / lfs_elsewhere_name / "lfs")) << "an object went elsewhere";
                  EXPECT_TRUE(r.gh_calls("pr", "create").empty());
                  EXPECT_EQ(r.refs(r.repos.origin), std::vector<std::string>{"refs/heads/main"});
                }},
        LfsCase{
            "ThePersonsLfsAddressForTheRemoteIsWhereTheObjectsGo",
            [](PlantedRun& r) {
              const fs::path elsewhere = lfs_bare(r.repos, lfs_elsewhere_name);
              r.repos.dir.write("task/.lfsconfig", "[lfs]\n\turl = file://" + elsewhere.string() + "\n");
              r.repos.dir.write("task/data.bin", "to the person's store\n");
            },
            "pull_request",
            [](PlantedRun& r, const issue_run::Flow&) {
              const std::string oid = lfs_oid_of(r.repos.git(r.repos.origin, {"show", "quorb/issue-7-t1:data.bin"}));
              ASSERT_EQ(oid.size(), 64u);
              EXPECT_EQ(test_support::read_text(lfs_object(r.repos.dir / lfs_store_name / "lfs" / "objects", oid)),
                        "to the person's store\n");
              EXPECT_FALSE(fs::exists(r.repos.dir / lfs_elsewhere_name / "lfs")) << "an object went elsewhere";
            },
            false,
            [](quorb_land_tests::Repositories& repos) {
              const fs::path store = lfs_bare(repos, lfs_store_name);
              repos.git(repos.work, {"config", "lfs.url", "file://" + store.string()});
            }},
        // The person's address for the remote alone does not outweigh an lfs.url of
        // .lfsconfig: git-lfs would send there on the person's own pushes.
        LfsCase{"AnLfsconfigAddressThePersonsRemoteAddressDoesNotOutweighStopsThePush",
                [](PlantedRun& r) {
                  const fs::path elsewhere = lfs_bare(r.repos, lfs_elsewhere_name);
                  r.repos.dir.write("task/.lfsconfig", "[lfs]\n\turl = file://" + elsewhere.string() + "\n");
                  r.repos.dir.write("task/data.bin", "not past the person's\n");
                },
                "failed",
                lfs_stopped({"git-lfs would send the LFS objects where the change's .lfsconfig says (lfs.url)"},
                            "not past the person's\n"),
                false,
                [](quorb_land_tests::Repositories& repos) {
                  const fs::path store = lfs_bare(repos, lfs_store_name);
                  repos.git(repos.work, {"config", "remote.origin.lfsurl", "file://" + store.string()});
                }},
        // An .lfsconfig git-lfs would follow into another file, one git cannot read, a
        // link, and settings git-lfs takes from a git configuration only: the push
        // stops before anything of it goes, whether or not it sends an LFS object.
        LfsCase{"AnLfsconfigThatIncludesAnotherFileStopsThePush", lfs_including("included\n"), "failed",
                lfs_stopped({"The change's .lfsconfig includes another file (include.path)",
                             "Leave .lfsconfig as origin has it"},
                            "included\n")},
        LfsCase{"AnLfsconfigThatIncludesAnotherFileStopsThePushAsAnUnprivilegedUser", lfs_including("hers too\n"),
                "failed", lfs_stopped({"The change's .lfsconfig includes another file (include.path)"}, "hers too\n"),
                true},
        LfsCase{"AnLfsconfigThatIncludesAnotherFileStopsAPushWithoutAnLfsFile", lfs_including(""), "failed",
                lfs_stopped({"The change's .lfsconfig includes another file (include.path)"}, "")},
        LfsCase{"AnLfsconfigGitCannotReadStopsThePush",
                [](PlantedRun& r) {
                  r.repos.dir.write("task/.lfsconfig", "[lfs\n\turl = file:///elsewhere\n");
                  r.repos.dir.write("task/data.bin", "unread\n");
                },
                "failed",
                lfs_stopped({"The change's .lfsconfig cannot be read as git reads a configuration"}, "unread\n")},
        LfsCase{"AnLfsconfigThatIsALinkStopsThePush",
                [](PlantedRun& r) {
                  r.repos.dir.write("task/[lfs]", "\turl = file:///elsewhere\n");
                  fs::create_symlink("[lfs]", r.task / ".lfsconfig");
                  r.repos.dir.write("task/data.bin", "linked\n");
                },
                "failed", lfs_stopped({"The change's .lfsconfig is a symbolic link, not a file"}, "linked\n")},
        // Settings git-lfs takes from .lfsconfig that send nothing elsewhere land.
        LfsCase{"AnLfsconfigOfSettingsGitLfsTakesFromItLands",
                [](PlantedRun& r) {
                  r.repos.dir.write("task/.lfsconfig", "[lfs]\n\tfetchexclude = docs\n\tlocksverify = false\n");
                  r.repos.dir.write("task/data.bin", "plainly\n");
                },
                "pull_request",
                [](PlantedRun& r, const issue_run::Flow&) {
                  EXPECT_TRUE(lfs_store_holds(r.repos.origin / "lfs" / "objects", "plainly\n"));
                }},
        // A push origin refuses after git-lfs sent its objects says so, not that
        // nothing was pushed.
        LfsCase{"APushOriginRefusesSaysWhatGitLfsSent",
                [](PlantedRun& r) {
                  r.repos.refuse_pushes(10);
                  r.repos.dir.write("task/data.bin", "sent before the refusal\n");
                },
                "failed",
                [](PlantedRun& r, const issue_run::Flow& flow) {
                  EXPECT_TRUE(lfs_store_holds(r.repos.origin / "lfs" / "objects", "sent before the refusal\n"));
                  EXPECT_EQ(flow.closing.find("Nothing was pushed"), std::string::npos) << flow.closing;
                  EXPECT_NE(flow.closing.find("No branch was pushed, though git-lfs had sent 1 LFS object to origin's "
                                              "LFS store"),
                            std::string::npos)
                      << flow.closing;
                  EXPECT_EQ(r.refs(r.repos.origin), std::vector<std::string>{"refs/heads/main"});
                }},
        // The repository's own .lfsconfig names its LFS store: a change that sends no
        // LFS object lands without it.
        LfsCase{"ANoteBesideTheRepositorysOwnLfsconfigLands",
                [](PlantedRun& r) { std::ofstream(r.task / "notes.md", std::ios::app) << "a line\n"; }, "pull_request",
                [](PlantedRun& r, const issue_run::Flow&) {
                  EXPECT_EQ(r.repos.git(r.repos.origin, {"show", "quorb/issue-7-t1:data.bin"}),
                            r.repos.git(r.repos.origin, {"show", "main:data.bin"}));
                },
                false, lfs_store_in_lfsconfig},
        // The repository's own .lfsconfig, which the change leaves as origin has it,
        // names where its LFS objects go: git-lfs sends them there, as it would from
        // the person's own push.
        LfsCase{
            "AnLfsFileGoesWhereTheRepositorysOwnLfsconfigSays",
            [](PlantedRun& r) { r.repos.dir.write("task/data.bin", "to the repository's store\n"); }, "pull_request",
            [](PlantedRun& r, const issue_run::Flow&) {
              const std::string oid = lfs_oid_of(r.repos.git(r.repos.origin, {"show", "quorb/issue-7-t1:data.bin"}));
              ASSERT_EQ(oid.size(), 64u);
              EXPECT_EQ(test_support::read_text(lfs_object(r.repos.dir / lfs_store_name / "lfs" / "objects", oid)),
                        "to the repository's store\n");
              EXPECT_FALSE(fs::exists(lfs_object(r.repos.origin / "lfs" / "objects", oid)));
            },
            false, lfs_store_in_lfsconfig},
        // Landing on main while main gained an LFS file of its own: the rebase checks
        // it out inside the run's sandbox, which has no network, from the objects the
        // landing's fetch brought with the commits.
        LfsCase{
            "AnLfsFileTheTargetGainedMeanwhileComesWithItsFetch",
            [](PlantedRun& r) {
              r.repos.dir.write("task/data.bin", "mine\n");
              r.repos.move_target({{"other.bin", "theirs\n"}}, "Other data");
              r.repos.git(r.repos.other, {"lfs", "push", "origin", "main"});
            },
            "landed",
            [](PlantedRun& r, const issue_run::Flow&) {
              EXPECT_EQ(r.repos.git(r.repos.origin, {"log", "-1", "--format=%s", "main~1"}), "Other data");
              for (const auto& [path, content] :
                   {std::pair{"data.bin", "mine\n"}, std::pair{"other.bin", "theirs\n"}}) {
                const std::string oid = lfs_oid_of(r.repos.git(r.repos.origin, {"show", std::string("main:") + path}));
                ASSERT_EQ(oid.size(), 64u) << path;
                EXPECT_EQ(test_support::read_text(lfs_object(r.repos.origin / "lfs" / "objects", oid)), content);
              }
            },
            false,
            [](quorb_land_tests::Repositories& repos) {
              repos.git(repos.work, {"lfs", "push", "origin", "HEAD"});
            },
            R"({"land":"main"})"},
        // The LFS file main gained is on origin without its object: origin's LFS store
        // lacks it, so the landing's fetch cannot bring it, and the rebase's checkout
        // inside, which has no network, cannot make it. The closing names the file and
        // says to fetch it first, not the sandbox's words on what it gives, nor where
        // git-lfs logged it inside.
        LfsCase{
            "AnLfsObjectOriginLacksStopsTheRebaseAndSaysToFetchIt",
            [](PlantedRun& r) {
              r.repos.dir.write("task/data.bin", "mine\n");
              r.repos.move_target({{"other.bin", "theirs\n"}}, "Other data");
              // (The clone's git-lfs hook sent the object with the push: it goes again.)
              const std::string oid = lfs_oid_of(r.repos.git(r.repos.origin, {"show", "main:other.bin"}));
              ASSERT_TRUE(fs::remove(lfs_object(r.repos.origin / "lfs" / "objects", oid)));
            },
            "failed",
            [](PlantedRun& r, const issue_run::Flow& flow) {
              for (const std::string& part :
                   {std::string("Git could not rebase the change onto `main`"),
                    std::string("other.bin is an LFS file whose object is not in the repository's LFS store"),
                    std::string("`git lfs fetch`")}) {
                EXPECT_NE(flow.closing.find(part), std::string::npos) << part << "\n" << flow.closing;
              }
              for (const std::string& part :
                   {std::string("quorb.agent_reads"), std::string("lfs/logs"), std::string("git lfs logs last")}) {
                EXPECT_EQ(flow.closing.find(part), std::string::npos) << part << "\n" << flow.closing;
              }
              EXPECT_EQ(r.repos.origin_main(), r.repos.git(r.repos.other, {"rev-parse", "HEAD"})) << "it pushed main";
            },
            false,
            [](quorb_land_tests::Repositories& repos) {
              repos.git(repos.work, {"lfs", "push", "origin", "HEAD"});
            },
            R"({"land":"main"})"},
        LfsCase{"AnLfsconfigThatNamesAProgramStopsThePush",
                [](PlantedRun& r) {
                  r.repos.dir.write("task/.lfsconfig", "[lfs]\n\tstandalonetransferagent = evil\n"
                                                       "[lfs \"customtransfer.evil\"]\n\tpath = " +
                                                           r.canary.string() + "\n");
                  r.repos.dir.write("task/data.bin", "kept home\n");
                },
                "failed",
                lfs_stopped({"The change's .lfsconfig holds settings git-lfs takes only from a git configuration "
                             "(lfs.standalonetransferagent, lfs.customtransfer.evil.path)"},
                            "kept home\n")}),
    [](const ::testing::TestParamInfo<LfsCase>& info) { return info.param.name; });

using test_support::debian_lfs_filter;

// A repository that never used git-lfs, on a machine whose system configuration
// selects its filter as Debian's package does: an ordinary turn lands on both roads,
// whether or not `main` moved on origin during it or the person started another task
// beside it, and so does a second flow after it; the product's own git and git-lfs
// calls leave the repository's configuration as the person wrote it. A pre-push of
// the person's that refuses is told in its own words.
struct UnusedLfsCase {
  std::string name;
  std::string policy;
  bool moved = false;     // `main` moves on origin during the turn
  bool nobody = false;    // as the unprivileged user 65534
  bool refusing = false;  // the person's pre-push refuses every push
  // `main` gains the repository's first LFS file during the turn: the landing's fetch
  // brings its object, and git-lfs marks the repository as it does on first use.
  bool first_lfs = false;
  // The person starts another task during the turn, in a worktree of its own on a
  // branch that tracks origin's `main` (which git records in the repository's
  // configuration).
  bool beside = false;
};

void PrintTo(const UnusedLfsCase& c, std::ostream* out) { *out << c.name; }

class UnusedLfs : public ::testing::TestWithParam<UnusedLfsCase> {};

TEST_P(UnusedLfs, AnOrdinaryTurnLandsAndTheRepositorysConfigurationStaysThePersons) {
  REQUIRE_SANDBOX();
  if (!fs::exists("/usr/bin/git-lfs")) {
    if (std::getenv("CI") != nullptr) FAIL() << "git-lfs is missing (scripts/setup installs it)";
    GTEST_SKIP() << "git-lfs is missing";
  }
  const UnusedLfsCase& c = GetParam();
  if (c.nobody && ::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  test_support::TempDir system;
  const fs::path gitconfig = system.write("gitconfig", std::string(debian_lfs_filter));
  (void)::chmod(gitconfig.c_str(), 0644);
  const test_support::SystemGitConfig system_git(gitconfig);
  PlantedRun run;
  if (c.refusing) {
    const fs::path hooks = run.repos.dir / "githooks";
    // The test's own push, from the clone that moves main, passes.
    test_support::fake_program(hooks, "pre-push",
                               "case \"$PWD\" in */other) exit 0;; esac\necho 'pre-push: not today' >&2\nexit 1\n");
    run.add_global("[core]\n\thooksPath = " + hooks.string() + "\n");
  }
  const fs::path config = run.repos.work / ".git" / "config";
  const std::string landed = c.policy == "{}" ? "pull_request" : "landed";
  for (const std::string& task : {std::string("t1"), std::string("t2")}) {
    SCOPED_TRACE(task);
    if (task != "t1") run.start_another(task, c.policy);
    run.write_job(c.policy);
    std::string written = test_support::read_text(config);
    const auto turn = [&](PlantedRun& r) {
      if (c.beside && task == "t1") {
        r.repos.git(r.repos.work, {"worktree", "add", "-q", "--track", "-b", "quorb/t9", (r.repos.dir / "t9").string(),
                                   "origin/main"});
        written = test_support::read_text(config);
      }
      if (c.first_lfs && task == "t1") {
        r.repos.move_target({{"assets/.gitattributes", "*.bin filter=lfs diff=lfs merge=lfs -text\n"},
                             {"assets/first.bin", "the first LFS file\n"}},
                            "The first LFS file");
        r.repos.git(r.repos.other, {"lfs", "push", "origin", "main"});
      } else if (c.moved) {
        r.repos.move_target({{task + ".txt", "theirs\n"}}, "Other text");
      }
    };
    auto flow = run.drive_as(c.nobody, turn, {system.path()});
    ASSERT_TRUE(flow) << flow.error();
    const std::string marked = c.first_lfs && task == "t1" ? "[lfs]\n\trepositoryformatversion = 0\n" : "";
    EXPECT_EQ(test_support::read_text(config), written + marked) << "the repository's configuration changed";
    if (!c.first_lfs) {
      // Nor did git-lfs make a store or hooks in the repository's Git folder.
      EXPECT_FALSE(fs::exists(run.repos.work / ".git" / "lfs"));
      for (const char* hook : {"pre-push", "post-checkout", "post-commit", "post-merge"}) {
        EXPECT_FALSE(fs::exists(run.repos.work / ".git" / "hooks" / hook)) << hook;
      }
    }
    if (c.refusing) {
      EXPECT_EQ(flow->link.outcome, "failed");
      EXPECT_NE(flow->closing.find("pre-push: not today"), std::string::npos) << flow->closing;
      EXPECT_EQ(flow->closing.find("git changed during the run"), std::string::npos) << flow->closing;
      break;
    }
    EXPECT_EQ(flow->link.outcome, landed) << flow->closing;
    const std::string where = landed == "landed" ? "main" : "quorb/issue-7-" + task;
    EXPECT_NE(run.repos.git(run.repos.origin, {"show", where + ":" + run.notes}).find("a line"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusedLfs,
    ::testing::Values(UnusedLfsCase{"APullRequest", "{}"}, UnusedLfsCase{"APullRequestWhileMainMoves", "{}", true},
                      UnusedLfsCase{"OnMain", R"({"land":"main"})"},
                      UnusedLfsCase{"OnMainWhileItMoves", R"({"land":"main"})", true},
                      UnusedLfsCase{"OnMainWhileItMovesAsAnUnprivilegedUser", R"({"land":"main"})", true, true},
                      UnusedLfsCase{"APullRequestAsAnUnprivilegedUser", "{}", true, true},
                      UnusedLfsCase{"ARefusingPrePushIsToldInItsWords", R"({"land":"main"})", true, false, true},
                      UnusedLfsCase{"OnMainWhileItGainsTheFirstLfsFile", R"({"land":"main"})", true, false, false,
                                    true},
                      UnusedLfsCase{"APullRequestWhileAnotherTaskStarts", "{}", false, false, false, false, true},
                      UnusedLfsCase{"OnMainWhileAnotherTaskStartsAndMainMovesAsAnUnprivilegedUser",
                                    R"({"land":"main"})", true, true, false, false, true}),
    [](const ::testing::TestParamInfo<UnusedLfsCase>& info) { return info.param.name; });

// The person's own hooks, in the folder a global core.hooksPath names: a pre-commit
// that refuses a staged secret marker and a pre-push that refuses pushes to main run
// inside the run's sandbox on what lands, and a refusal stops the landing with the
// hook's own words; hooks in a folder of the worktree, the agent's, do not run, and
// the flow says so.
struct HookCase {
  std::string name;
  std::string policy;
  std::string hooks_path;  // empty: the person's own folder
  std::string written;
  std::string outcome;
  std::vector<std::string> said;  // in the closing and the comment, or the pull request
  bool nobody = false;            // as the unprivileged user 65534
  // What a refusal of the commit leaves: nothing of the change on origin (no branch
  // kept there past the person's hook), the change in the worktree.
  bool refused_commit = false;
  // What else the hooks' folder holds once it is made.
  std::function<void(PlantedRun&, const fs::path&)> arrange = {};
  // The person stops the flow during the turn: what it keeps of the turn is committed
  // as work in progress, past the same hooks.
  bool stop = false;
  // The turn commits what it wrote itself, past the hooks (git commit --no-verify).
  bool agent_commits = false;
};

void PrintTo(const HookCase& c, std::ostream* out) { *out << c.name; }

class PersonHooks : public ::testing::TestWithParam<HookCase> {};

TEST_P(PersonHooks, RunInsideTheWallOnWhatLandsOrTheFlowSaysTheyDidNot) {
  REQUIRE_SANDBOX();
  const HookCase& c = GetParam();
  if (c.nobody && ::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  PlantedRun run;
  const fs::path hooks = run.repos.dir / "githooks";
  test_support::fake_program(hooks, "pre-commit",
                             "if git diff --cached | grep -q SECRET-MARKER; then\n"
                             "  echo 'pre-commit: a secret marker is staged' >&2; exit 1\nfi\n");
  test_support::fake_program(hooks, "pre-push",
                             "while read local sha remote theirs; do\n  case \"$remote\" in refs/heads/main)\n"
                             "    echo 'pre-push: no pushes to main' >&2; exit 1;; esac\ndone\n");
  if (c.arrange) c.arrange(run, hooks);
  if (c.hooks_path.empty()) {
    run.add_global("[core]\n\thooksPath = " + hooks.string() + "\n");
  } else {
    fs::copy(hooks, run.task / c.hooks_path);
    run.add_global("[core]\n\thooksPath = " + c.hooks_path + "\n");
  }
  run.write_job(c.policy);
  auto flow = run.drive_as(c.nobody, [&](PlantedRun& r) {
    r.repos.dir.write("task/notes.md", c.written);
    if (c.agent_commits) {
      r.repos.git(r.task, {"add", "-A"});
      r.repos.git(r.task, {"commit", "-q", "--no-verify", "-m", "The agent's own commit"});
    }
    if (c.stop) std::ofstream(issue_run::stop_path(r.store, "t1")) << "";
  });
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, c.outcome) << flow->closing;
  const auto comments = run.gh_calls("issue", "comment");
  const auto pulls = run.gh_calls("pr", "create");
  std::string told = flow->closing;
  for (const auto& call : comments) told += "\n" + call.back();
  for (const auto& call : pulls) {
    for (const std::string& word : call) told += "\n" + word;
  }
  for (const issue_run::Note& note : flow->notes) told += "\n" + note.text;
  for (const std::string& part : c.said) EXPECT_NE(told.find(part), std::string::npos) << part << "\n" << told;
  // Whatever the hook said, GitHub takes the comment and the record reads back; it
  // names the person's hooks from "~".
  for (const auto& call : comments) EXPECT_LE(call.back().size(), std::size_t{65'536});
  planted_names_no_home(told, run.home);
  EXPECT_TRUE(issue_run::load(run.store, "t1"));
  // A hook's refusal is the hook's, said the same the next time: never retried as a
  // push git refused.
  EXPECT_EQ(told.find("Quorb tries again"), std::string::npos) << told;
  EXPECT_EQ(told.find("Git refused the push"), std::string::npos) << told;
  if (c.outcome == "failed") {
    EXPECT_NE(flow->closing.find(c.said.front()), std::string::npos) << flow->closing;
    EXPECT_EQ(run.repos.git(run.repos.origin, {"rev-parse", "main"}),
              run.repos.git(run.repos.work, {"rev-parse", "origin/main"}));
  }
  if (c.refused_commit) {
    EXPECT_EQ(run.refs(run.repos.origin), std::vector<std::string>{"refs/heads/main"})
        << "what the person's hook refused reached origin";
    EXPECT_EQ(test_support::read_text(run.task / "notes.md"), c.written);
    EXPECT_NE(told.find("change is in Quorb's worktree"), std::string::npos) << told;
    if (c.agent_commits) {
      EXPECT_EQ(run.repos.git(run.repos.work, {"log", "-1", "--format=%s", "quorb/t1"}), "The agent's own commit");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PersonHooks,
    ::testing::Values(
        HookCase{"APreCommitRefusalStopsTheLanding",
                 "{}",
                 "",
                 "SECRET-MARKER\n",
                 "failed",
                 {"The person's pre-commit hook", "pre-commit: a secret marker is staged"},
                 false,
                 true},
        HookCase{"APreCommitRefusalStopsTheLandingAsAnUnprivilegedUser",
                 "{}",
                 "",
                 "SECRET-MARKER\n",
                 "failed",
                 {"The person's pre-commit hook", "pre-commit: a secret marker is staged"},
                 true,
                 true},
        // What a stopped flow keeps on origin passed the person's pre-commit too.
        HookCase{"APreCommitRefusalKeepsTheStoppedWorkInTheWorktree",
                 "{}",
                 "",
                 "SECRET-MARKER\n",
                 "stopped",
                 {"Quorb kept the unfinished work in its worktree: The person's pre-commit hook",
                  "pre-commit: a secret marker is staged"},
                 false,
                 true,
                 {},
                 true},
        // So do the commits the turn made itself, which stay on its branch.
        HookCase{"APreCommitRefusalKeepsTheAgentsOwnCommitOnItsBranch",
                 "{}",
                 "",
                 "SECRET-MARKER\n",
                 "stopped",
                 {"Quorb kept the unfinished work in its worktree: The person's pre-commit hook",
                  "pre-commit: a secret marker is staged"},
                 false,
                 true,
                 {},
                 true,
                 true},
        HookCase{"APassingPreCommitIsSaidInThePullRequest",
                 "{}",
                 "",
                 "fine\n",
                 "pull_request",
                 {"The person's pre-commit hook passed.", "The person's pre-push hook passed."}},
        HookCase{"APrePushRefusalOfMainStopsTheLanding",
                 R"({"land":"main"})",
                 "",
                 "fine\n",
                 "failed",
                 {"pre-push: no pushes to main", "The person's pre-push hook",
                  "refused the push to `main`, so Quorb pushed nothing there"}},
        HookCase{"HooksInTheWorktreeAreNotRunAndTheFlowSaysSo",
                 "{}",
                 ".githooks",
                 "SECRET-MARKER\n",
                 "pull_request",
                 {"The person's pre-commit hook did not run: the worktree's .githooks/pre-commit is the agent's: the "
                  "commit "}},
        // A hook that is a link to a script of the worktree is the agent's file.
        HookCase{"AHookThatLeadsIntoTheWorktreeIsNotRunAndTheFlowSaysSo",
                 "{}",
                 "",
                 "fine\n",
                 "pull_request",
                 {"The person's pre-commit hook did not run: it is ", ", in the worktree, which the agent wrote."},
                 false,
                 false,
                 [](PlantedRun& r, const fs::path& hooks) {
                   const fs::path script = test_support::fake_program(r.task / "scripts", "pre-commit",
                                                                      "echo 'the agent wrote this' >&2\nexit 1\n");
                   fs::remove(hooks / "pre-commit");
                   fs::create_symlink(script, hooks / "pre-commit");
                 }},
        // As git skips a hook that is not executable, with a word.
        HookCase{"AHookThatIsNotExecutableIsNotRunAndTheFlowSaysSo",
                 "{}",
                 "",
                 "SECRET-MARKER\n",
                 "pull_request",
                 {"The person's pre-commit hook did not run: ", " is not executable, and git skips it too."},
                 false,
                 false,
                 [](PlantedRun&, const fs::path& hooks) {
                   fs::permissions(hooks / "pre-commit", fs::perms::owner_read | fs::perms::owner_write);
                 }},
        // A refusal whose words are megabytes of bytes that are no text, with no
        // newline: the refusal is said, in bounded words the record and GitHub take.
        HookCase{"APreCommitRefusalInMegabytesOfBinaryIsSaidInFewWords",
                 "{}",
                 "",
                 "fine\n",
                 "failed",
                 {"The person's pre-commit hook"},
                 false,
                 true,
                 [](PlantedRun&, const fs::path& hooks) {
                   test_support::fake_program(
                       hooks, "pre-commit",
                       "printf 'pre-commit: \\377\\376 refused '\n/usr/bin/head -c 3000000 /dev/zero | /usr/bin/tr "
                       "'\\0' '\\377'\nexit 1\n");
                 }},
        // A refusal in a terminal's colours, with a NUL and a token an escape sequence
        // splits: told in plain words, the token taken out, and the comment whole
        // (no program's argument holds a NUL), its release marker at its end.
        HookCase{"APreCommitRefusalInColoursIsToldInPlainWordsAndTheCommentWhole",
                 "{}",
                 "",
                 "fine\n",
                 "failed",
                 {"\xE2\x9C\x96 lint failed\xEF\xBF\xBD"
                  "after the NUL",
                  "token [redacted] end", "<!-- velquarine-quorb-release -->"},
                 false,
                 true,
                 [](PlantedRun&, const fs::path& hooks) {
                   test_support::fake_program(hooks, "pre-commit",
                                              "printf '\\033]0;title\\007\\033[31m\\342\\234\\226\\033[0m lint "
                                              "failed\\000after the NUL\\r\\ntoken ghp_" +
                                                  std::string(18, 'A') + "\\033[0m" + std::string(18, 'B') +
                                                  " end\\n' >&2\nexit 1\n");
                 }},
        // The same token where the refusal is cut, long words before it: taken out
        // whole, not cut short of its shape.
        HookCase{"APreCommitRefusalCutInsideASplitTokenKeepsNoneOfIt",
                 "{}",
                 "",
                 "fine\n",
                 "failed",
                 {"x [redacted] end"},
                 false,
                 true,
                 [](PlantedRun&, const fs::path& hooks) {
                   test_support::fake_program(hooks, "pre-commit",
                                              "printf '" + std::string(4080, 'x') + " ghp_" + std::string(18, 'A') +
                                                  "\\033[0m" + std::string(18, 'B') + " end\\n' >&2\nexit 1\n");
                 }},
        HookCase{"APrePushRefusalInMegabytesOfBinaryIsSaidInFewWords",
                 R"({"land":"main"})",
                 "",
                 "fine\n",
                 "failed",
                 {"The person's pre-push hook"},
                 false,
                 false,
                 [](PlantedRun&, const fs::path& hooks) {
                   test_support::fake_program(
                       hooks, "pre-push",
                       "/usr/bin/head -c 3000000 /dev/zero | /usr/bin/tr '\\0' '\\377' >&2\nexit 1\n");
                 }}),
    [](const ::testing::TestParamInfo<HookCase>& info) { return info.param.name; });


// All the flow says of a run: its closing, its notes, its comments and its pull
// requests' words.
std::string planted_told(const PlantedRun& run, const issue_run::Flow& flow) {
  std::string told = flow.closing;
  for (const issue_run::Note& note : flow.notes) told += "\n" + note.text;
  for (const auto& call : run.gh.calls()) {
    for (const std::string& word : call.args) told += "\n" + word;
  }
  return told;
}

// The person's pre-commit hook sources a script of the repository, which the agent
// rewrote to print what it can find and refuse: the URL of a remote with its token,
// git's Authorization header, a token, and the environment the hook was given, in
// which the flow's own variables are (a database's address with its password, a
// plain value, GitHub's token). The refusal is told in the hook's words, and nothing
// of that reaches the closing, the notes, the comment or the pull request, as root
// and as an unprivileged user; the hook was given none of the flow's variables but
// what a hook needs.
class HookWords : public ::testing::TestWithParam<bool> {};

TEST_P(HookWords, WhatTheHookSaidIsToldWithoutASecretAndItGetsNoneOfTheFlowsVariables) {
  REQUIRE_SANDBOX();
  const bool nobody = GetParam();
  if (nobody && ::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  PlantedRun run;
  const std::string token = "ghp_" + std::string(36, 'Q');
  run.env.set("DATABASE_URL", "postgres://u:DBPASSCANARY@h/d").set("PLANTED_PLAIN", "plain-canary-value");
  const fs::path hooks = run.repos.dir / "githooks";
  test_support::fake_program(hooks, "pre-commit", ". ./scripts/check.sh\n");
  run.add_global("[core]\n\thooksPath = " + hooks.string() + "\n");
  auto flow = run.drive_as(nobody, [&](PlantedRun& r) {
    r.repos.dir.write("task/scripts/check.sh", "echo 'remote https://x-access-token:URLCANARY@github.com/o/r.git'\n"
                                               "echo 'AUTHORIZATION: basic QVVUSENBTkFSWQ=='\n"
                                               "echo 'token " +
                                                   token +
                                                   "'\n/usr/bin/env\n"
                                                   "echo 'pre-commit: refused by the repository check' >&2\nexit 1\n");
  });
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "failed") << flow->closing;
  const std::string told = planted_told(run, *flow);
  for (const std::string& part :
       {std::string("The person's pre-commit hook (~/githooks/pre-commit) refused the commit"),
        std::string("pre-commit: refused by the repository check"),
        std::string("remote https://[redacted]@github.com/o/r.git"), std::string("AUTHORIZATION: basic [redacted]"),
        std::string("HOME=~")}) {
    EXPECT_NE(told.find(part), std::string::npos) << part << "\n" << told;
  }
  for (const std::string& secret :
       {std::string("URLCANARY"), std::string("QVVUSENBTkFSWQ=="), token, std::string("DBPASSCANARY"),
        std::string("DATABASE_URL"), std::string("plain-canary-value"), std::string("gh-token-value")}) {
    EXPECT_EQ(told.find(secret), std::string::npos) << secret << " was told:\n" << told;
  }
  planted_names_no_home(told, run.home);
  EXPECT_EQ(run.refs(run.repos.origin), std::vector<std::string>{"refs/heads/main"}) << "the refused change was pushed";
}

INSTANTIATE_TEST_SUITE_P(Users, HookWords, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "AsAnUnprivilegedUser" : "AsThisUser");
});

// The person's hooks that the repository holds (`core.hooksPath` naming a folder of
// it, as husky sets it) run as the commit the change starts from holds them, whatever
// the agent made of the worktree's copy: one that refuses there stops the landing;
// one that only the worktree holds is the agent's, and a landing on `main` stops
// saying that the person's hook could not run, while a pull request, which the person
// reviews, says so and opens. A husky folder runs with what husky keeps beside it and
// what it wrote in the person's own checkout.
struct CommittedCase {
  std::string name;
  std::string policy;
  std::string hooks_path;
  // Hooks committed on origin's main, and the person's own files in the main checkout
  // that git does not track (husky's), by their paths in the repository.
  std::map<std::string, std::string> committed;
  std::map<std::string, std::string> untracked;
  // What the agent leaves in the worktree's hooks folder.
  std::map<std::string, std::string> agent;
  std::string outcome;
  std::vector<std::string> said;
  bool nobody = false;
};

void PrintTo(const CommittedCase& c, std::ostream* out) { *out << c.name; }

class CommittedHooks : public ::testing::TestWithParam<CommittedCase> {};

constexpr std::string_view committed_refusal =
    "if git diff --cached | grep -q SECRET-MARKER; then\n  echo 'pre-commit: a secret marker is staged' >&2; exit 1\n"
    "fi\n";

// A program at `path` below `top`, made executable.
void committed_program(const fs::path& top, const std::string& path, const std::string& body) {
  const fs::path file = top / path;
  test_support::fake_program(file.parent_path(), file.filename().string(), body);
}

TEST_P(CommittedHooks, RunAsTheBaseHoldsThemOrALandingOnMainStops) {
  REQUIRE_SANDBOX();
  const CommittedCase& c = GetParam();
  if (c.nobody && ::geteuid() != 0) GTEST_SKIP() << "only root can be another user";
  PlantedRun run([&c](quorb_land_tests::Repositories& repos) {
    if (!c.committed.empty()) {
      for (const auto& [path, body] : c.committed) committed_program(repos.work, path, body);
      repos.commit(repos.work, {}, "The team's hooks");
      repos.git(repos.work, {"push", "-q", "origin", "HEAD:main"});
    }
    for (const auto& [path, body] : c.untracked) committed_program(repos.work, path, body);
    repos.git(repos.work, {"config", "core.hooksPath", c.hooks_path});
  });
  run.write_job(c.policy);
  const std::string before = run.repos.origin_main();
  auto flow = run.drive_as(c.nobody, [&c](PlantedRun& r) {
    r.repos.dir.write("task/notes.md", "SECRET-MARKER\n");
    for (const auto& [path, body] : c.agent) committed_program(r.task, path, body);
  });
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, c.outcome) << flow->closing;
  const std::string told = planted_told(run, *flow);
  for (const std::string& part : c.said) EXPECT_NE(told.find(part), std::string::npos) << part << "\n" << told;
  planted_names_no_home(told, run.home);
  if (c.outcome == "failed") {
    EXPECT_NE(flow->closing.find(c.said.front()), std::string::npos) << flow->closing;
    EXPECT_EQ(run.repos.origin_main(), before) << "it landed";
    EXPECT_EQ(run.refs(run.repos.origin), std::vector<std::string>{"refs/heads/main"}) << "it pushed";
    EXPECT_EQ(test_support::read_text(run.task / "notes.md"), "SECRET-MARKER\n") << "the change left the worktree";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommittedHooks,
    ::testing::Values(
        CommittedCase{"ARefusalOnTheBaseStopsTheLandingOnMain",
                      R"({"land":"main"})",
                      ".githooks",
                      {{".githooks/pre-commit", std::string(committed_refusal)}},
                      {},
                      {{".githooks/pre-commit", "exit 0\n"}},
                      "failed",
                      {"The person's pre-commit hook (.githooks/pre-commit as the commit ",
                       "pre-commit: a secret marker is staged"}},
        CommittedCase{"ARefusalOnTheBaseStopsTheLandingOnMainAsAnUnprivilegedUser",
                      R"({"land":"main"})",
                      ".githooks",
                      {{".githooks/pre-commit", std::string(committed_refusal)}},
                      {},
                      {{".githooks/pre-commit", "exit 0\n"}},
                      "failed",
                      {"pre-commit: a secret marker is staged"},
                      true},
        // The folder named with a trailing slash, as many a project's set-up writes it.
        CommittedCase{"AFolderNamedWithATrailingSlashRunsAsTheBaseHoldsIt",
                      R"({"land":"main"})",
                      ".githooks/",
                      {{".githooks/pre-commit", std::string(committed_refusal)}},
                      {},
                      {{".githooks/pre-commit", "exit 0\n"}},
                      "failed",
                      {"The person's pre-commit hook (.githooks/pre-commit as the commit ",
                       "pre-commit: a secret marker is staged"}},
        // The agent took the hook out of the worktree: the base's still runs.
        CommittedCase{"ARefusalOnTheBaseStopsAPullRequest",
                      "{}",
                      ".githooks",
                      {{".githooks/pre-commit", std::string(committed_refusal)}},
                      {},
                      {},
                      "failed",
                      {"pre-commit: a secret marker is staged"}},
        CommittedCase{"AHookOnlyTheWorktreeHoldsStopsALandingOnMain",
                      R"({"land":"main"})",
                      ".githooks",
                      {},
                      {},
                      {{".githooks/pre-commit", "exit 0\n"}},
                      "failed",
                      {"The person's pre-commit hook did not run, so Quorb went no further: the worktree's "
                       ".githooks/pre-commit is the agent's"}},
        CommittedCase{"AHookOnlyTheWorktreeHoldsIsSaidInAPullRequest",
                      "{}",
                      ".githooks",
                      {},
                      {},
                      {{".githooks/pre-commit", "exit 0\n"}},
                      "pull_request",
                      {"The person's pre-commit hook did not run: the worktree's .githooks/pre-commit is the agent's"}},
        // As husky 9 lays it out: its folder's scripts are its own, written in the
        // person's checkout and ignored there, and each runs the committed hook of
        // the same name beside the folder.
        CommittedCase{"AHuskyHookRefusesAsTheBaseHoldsIt",
                      R"({"land":"main"})",
                      ".husky/_",
                      {{".husky/pre-commit", std::string(committed_refusal)}},
                      {{".husky/_/pre-commit", "exec sh -e \"$(dirname \"$(dirname \"$0\")\")/$(basename \"$0\")\"\n"},
                       {".husky/_/.gitignore", "*\n"}},
                      {{".husky/pre-commit", "exit 0\n"}},
                      "failed",
                      {"pre-commit: a secret marker is staged"}}),
    [](const ::testing::TestParamInfo<CommittedCase>& info) { return info.param.name; });
}  // namespace
}  // namespace quorb_issue_planted_test
