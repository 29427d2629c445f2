// The adapter host's part in the agent's Git inside the run's sandbox: the
// workspace's origin on a local path, given read-only or refused before any program
// starts, and a take whose worktree's index could not follow, in the run's record of
// its sandboxes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host_support.h"
#include "quorb/task/take.h"
#include "support/env.h"
#include "support/git_apart.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"

namespace {

namespace qt = quorb::task;
namespace qa = quorb::task::adapter;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using TaskRun = qt::host_support::Run;

// A run of full access (its commands in the run's sandbox under the login
// environment, here a login shell of the test's that names PATH alone), with HOME
// the run's folder.
struct GitHost {
  TaskRun run;
  fs::path root = fs::canonical(run.dir().path());
  fs::path main = root / "main";
  test_support::EnvGuard env;

  GitHost() {
    // The login environment sets this computer's git configuration aside, as the test does.
    std::string login = "#!/bin/sh\nprintf '%s' __VELQUARINE_LOGIN_ENVIRONMENT__\nprintf 'PATH=/usr/bin:/bin\\0'\n";
    for (const auto& [name, value] : test_support::git_apart_variables()) {
      login += "printf '" + name + "=" + value + "\\0'\n";
    }
    const fs::path shell = run.dir().write("login.sh", login);
    fs::permissions(shell, fs::perms::owner_all);
    env.set("SHELL", shell.string()).set("HOME", root.string());
  }

  qt::Result<qa::Host> admit(qa::Settings settings = {}) const {
    auto grant = run.grant();
    grant.adapter_configuration->access = qa::Access::full;
    settings.install_parent = root;
    return run.admit(grant, std::move(settings));
  }

  // A bare origin at `origin` that the main checkout names by `url`, holding the
  // main checkout's commit and one made after it; that later commit.
  std::string origin_ahead(const fs::path& origin, const std::string& url) const {
    qt::host_support::sh("git init -q --bare " + origin.string());
    qt::host_support::sh("cd " + main.string() + " && git remote add origin " + url +
                         " && git push -q origin HEAD:main");
    qt::host_support::sh("git clone -q -b main " + origin.string() + " " + (root / "seed").string() + " && cd " +
                         (root / "seed").string() +
                         " && echo later > later.txt && git add -A && git -c user.name=t -c user.email=t@e commit "
                         "-qm later && git push -q origin HEAD:main");
    std::string later = test_support::read_text(origin / "refs/heads/main");
    return later.substr(0, later.find('\n'));
  }

  // The run's record of its sandboxes, line by line.
  std::vector<Json> wall_record() const {
    std::vector<Json> out;
    std::ifstream in(run.store() / "t1.1.wall.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
};

// The agent's fetch, ls-remote and pull of an origin that the main checkout names by
// a path relative to itself reach it from the worktree; the run's record of the
// program's sandbox names it as a read-only place.
TEST(HostGit, TheRunsProgramsFetchFromAnOriginOnALocalPath) {
  REQUIRE_SANDBOX();
  GitHost at;
  const fs::path origin = at.root / "origin.git";
  const std::string later = at.origin_ahead(origin, "../origin.git");
  auto host = at.admit();
  ASSERT_TRUE(host) << host.error().debug();
  auto seen = host->command(
      "git fetch -q origin && git rev-parse origin/main && git ls-remote origin refs/heads/main | cut -f1 && "
      "git pull -q --ff-only origin main && cat later.txt",
      std::chrono::seconds(60));
  ASSERT_TRUE(seen) << seen.error().message() << " " << host->fault().value_or("");
  EXPECT_EQ(seen->output, later + "\n" + later + "\nlater\n") << host->fault().value_or("");
  const auto record = at.wall_record();
  ASSERT_FALSE(record.empty());
  const Json& mounts = record.back()["mounts"];
  EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [&](const Json& mount) {
    return mount["path"] == origin.string() && mount["how"] == "keep_read_only" && mount["why"] == "sealed";
  })) << mounts.dump();
}

// An origin that the run's sandbox cannot give refuses the run's first program,
// saying why, and the program never runs.
TEST(HostGit, AnOriginThatCannotBeGivenStartsNoProgram) {
  struct Case {
    std::string name;
    std::function<fs::path(const GitHost&)> origin;  // made, and named by the main checkout
    std::string said;
  };
  const std::vector<Case> cases = {
      {"in a private place",
       [](const GitHost& at) {
         fs::create_directories(at.root / ".ssh");
         qt::host_support::sh("git init -q --bare " + (at.root / ".ssh/origin.git").string());
         return at.root / ".ssh/origin.git";
       },
       " lies in the private place "},
      {"no repository",
       [](const GitHost& at) {
         fs::create_directories(at.root / "plain");
         return at.root / "plain";
       },
       " is not a Git repository, so the run's sandbox cannot give it to the agent"},
  };
  for (const Case& c : cases) {
    GitHost at;
    const fs::path origin = c.origin(at);
    qt::host_support::sh("cd " + at.main.string() + " && git remote add origin " + origin.string());
    auto host = at.admit();
    ASSERT_TRUE(host) << c.name << ": " << host.error().debug();
    auto seen = host->command(": > ran", std::chrono::seconds(60));
    EXPECT_FALSE(seen) << c.name;
    EXPECT_FALSE(fs::exists(at.run.workspace() / "ran")) << c.name;
    const std::string fault = host->fault().value_or("");
    EXPECT_TRUE(fault.starts_with("cannot start bash inside the run's sandbox: the repository's origin " +
                                  origin.string() + c.said))
        << c.name << ": " << fault;
  }
}

// A commit of the agent's that the worktree's index cannot follow (another git holds
// its lock) still moves the branch, and the run's record of its sandboxes says so
// with git's words.
TEST(HostGit, ATakeWhoseIndexCannotFollowIsInTheRunsRecordOfItsSandboxes) {
  REQUIRE_SANDBOX();
  GitHost at;
  auto host = at.admit();
  ASSERT_TRUE(host) << host.error().debug();
  ASSERT_TRUE(host->command("true", std::chrono::seconds(60)));
  const fs::path lock = at.main / ".git/worktrees/ws/index.lock";
  std::ofstream(lock).close();
  auto committed = host->command(
      "echo more >> notes.md && git -c user.name=t -c user.email=t@e commit -qam more && git rev-parse HEAD",
      std::chrono::seconds(60));
  ASSERT_TRUE(committed) << committed.error().message() << " " << host->fault().value_or("");
  const std::string commit = committed->output.substr(0, committed->output.find('\n'));
  EXPECT_EQ(test_support::read_text(at.main / ".git/refs/heads/ws"), commit + "\n");
  EXPECT_EQ(host->fault(), std::nullopt);
  const auto notices = qt::take::notices(at.run.store(), "t1");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].starts_with("the agent's branch refs/heads/ws moved to " + commit +
                                     ", but the worktree's index did not follow it: "))
      << notices[0];
  EXPECT_NE(notices[0].find("index.lock"), std::string::npos) << notices[0];
}

// The walls of the git programs that the run's own git calls start on the worktree
// are steps of the run's: each adds its plan to the run's record of its sandboxes
// (after the note on settings the run could not read, which leads the record once
// and is said once in the run's output), and is given what the settings give every
// agent.
TEST(HostGit, TheWallsOfGitsProgramsAddTheirPlansToTheRunsRecord) {
  REQUIRE_SANDBOX();
  GitHost at;
  qt::host_support::sh("cd " + at.main.string() + " && git config filter.upper.clean 'tr a-z A-Z'");
  fs::create_directories(at.root / "shared");
  qa::Settings settings;
  settings.agent_places = {{at.root / "shared", false}};
  settings.agent_places_problem = "the settings file cannot be read";
  testing::internal::CaptureStderr();
  auto host = at.admit(std::move(settings));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("pellumbrix: the settings file cannot be read, so the run's sandbox gives no place of "
                      "quorb.agent_reads or quorb.agent_writes\n"),
            std::string::npos)
      << said;
  ASSERT_TRUE(host) << host.error().debug();
  const auto pin = qt::local::pinned(at.run.workspace());
  ASSERT_TRUE(pin);
  auto words = pin->walled_programs(pin->worktree());
  ASSERT_TRUE(words) << words.error().text;
  ASSERT_FALSE(words->empty());
  const auto record = at.wall_record();
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0], Json::parse(R"({"settings":"the settings file cannot be read"})"));
  EXPECT_EQ(record[1]["program"], "/bin/sh");
  EXPECT_EQ(record[1]["network"], "loopback");
  const Json& mounts = record[1]["mounts"];
  EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [&](const Json& mount) {
    return mount["path"] == (at.root / "shared").string() && mount["why"] == "settings";
  })) << mounts.dump();
  // The run's own programs add theirs after it, with no second note.
  ASSERT_TRUE(host->command("true", std::chrono::seconds(60))) << host->fault().value_or("");
  const auto after = at.wall_record();
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const Json& line) { return line.contains("settings"); }), 1);
  EXPECT_TRUE(std::any_of(after.begin() + 2, after.end(), [](const Json& line) {
    return line["agent"] == "commands" && line["program"] != "/bin/sh";
  }));
}

}  // namespace
