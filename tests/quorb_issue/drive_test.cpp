// The issue run from its first finished turn to its ending, with the engine's turns
// and the gate scripted, git for real against a bare origin and GitHub a fake `gh`.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "issue_seven.h"
#include "platform/files.h"
#include "platform/locked_file.h"
#include "platform/text.h"
#include "quorb/issue/run.h"
#include "quorb/land/claim.h"
#include "quorb/runs/record.h"
#include "quorb/runs/runner.h"
#include "quorb/task/command.h"
#include "quorb/task/take.h"
#include "supervise/job.h"
#include "support/chat_side.h"
#include "support/env.h"
#include "support/fake_gh.h"
#include "support/small_tmpfs.h"
#include "support/task_submit.h"

namespace quorb_issue_drive_test {
namespace {

namespace issue_run = quorb::task::issue_run;
using Json = nlohmann::ordered_json;
using Kind = issue_run::Waited::Kind;

// A gate that answers from a script and remembers the bases it was given.
class ScriptedChecks final : public issue_run::Checks {
 public:
  std::deque<issue_run::Checked> answers;
  std::vector<std::string> bases;
  // What the checks do to the worktree as they run, if anything.
  std::function<void()> during;

  issue_run::Checked check(const std::filesystem::path& w, const issue_run::Policy& p) override {
    return check_against(w, p, {}, "origin/main");
  }
  issue_run::Checked check_also(const std::filesystem::path& w, const issue_run::Policy& p,
                                const std::vector<std::string>& also) override {
    return check_against(w, p, also, "origin/main");
  }
  issue_run::Checked check_against(const std::filesystem::path&, const issue_run::Policy&,
                                   const std::vector<std::string>&, const std::string& base) override {
    bases.push_back(base);
    if (during) during();
    if (answers.empty()) return {.problems = {}, .ran = {"The diff checks ran."}};
    issue_run::Checked next = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return next;
  }
};

struct DriveFixture : ::testing::Test {
  quorb_land_tests::Repositories repos;
  std::filesystem::path store = repos.dir / "store";
  test_support::FakeGh gh{repos.dir / "gh"};
  test_support::EnvGuard env;
  std::shared_ptr<ScriptedChecks> checks = std::make_shared<ScriptedChecks>();
  // Each turn edits the worktree (or not) and says how it ended.
  std::deque<std::function<issue_run::Waited()>> turns;
  std::vector<std::string> requests;
  // Why the next turn cannot start; none: it starts.
  std::optional<std::string> turn_refused;
  Json job = Json::parse(R"({"schema":"velquarine.quorb.issue-job.v1","task":"t1","repository":"o/r",
    "issue":{"number":7,"title":"Fix it","body":"It breaks.","url":"https://github.com/o/r/issues/7","open":true,
             "comments":[]},"policy":{},"branch":"main","top":"/"})");

  DriveFixture() {
    env.set("HOME", repos.dir.path().string())
        .set("PATH", gh.bin().string() + ":/usr/bin:/bin")
        .set("VELQUARINE_SETTINGS", (repos.dir / "none.json").string())
        .set("VELQUARINE_LEASE_ROOT", (repos.dir / "leases").string())
        .unset("VELQUARINE_QUORB_PLACEMENT")
        .unset("VELQUARINE_LAND_QUEUE");
    repos.git(repos.work, {"config", "user.name", "Quorb Test"});
    quorb_issue_tests::start_issue_seven(store, repos.work, gh);
  }

  void write_job() { EXPECT_TRUE(platform::files::write_atomic(issue_run::job_path(store, "t1"), job.dump())); }

  issue_run::Runner runner() {
    issue_run::Runner r;
    r.tracker = std::make_shared<quorb::claim::Gh>();
    r.checks = checks;
    r.local = std::make_shared<quorb::task::local::Local>(quorb::task::local::Local::here(store));
    r.now = [] { return std::uint64_t{1'800'000'000}; };
    r.wait_turn = [this](issue_run::Run&) {
      if (turns.empty()) return issue_run::Waited{Kind::failed, "no more turns"};
      auto next = std::move(turns.front());
      turns.pop_front();
      return next();
    };
    r.start_turn = [this](issue_run::Run&, const std::string& request) -> std::expected<void, std::string> {
      if (turn_refused) return std::unexpected(*turn_refused);
      requests.push_back(request);
      return {};
    };
    return r;
  }

  std::expected<issue_run::Flow, std::string> drive() {
    write_job();
    return issue_run::drive(store, "t1", runner());
  }

  // A turn that commits one file per name on the worktree's branch, leaves `left`
  // (if any) changed but uncommitted, and finishes.
  std::function<issue_run::Waited()> committing(std::vector<std::string> names, std::string left) {
    return [this, names, left] {
      for (const std::string& name : names) repos.commit(repos.work, {{name, "committed\n"}}, "the agent's " + name);
      if (!left.empty()) std::ofstream(repos.work / left, std::ios::app) << "a line\n";
      return issue_run::Waited{Kind::finished, "Committed it."};
    };
  }

  std::vector<std::string> paths(const issue_run::Flow& flow) {
    std::vector<std::string> out;
    if (flow.files) {
      for (const auto& file : *flow.files) out.push_back(file.path);
    }
    return out;
  }

  // A turn that writes a file and finishes with `said`.
  std::function<issue_run::Waited()> editing(std::string name, std::string said) {
    return [this, name, said] {
      std::ofstream(repos.work / name, std::ios::app) << "a line\n";
      return issue_run::Waited{Kind::finished, said};
    };
  }

  std::vector<std::vector<std::string>> gh_calls(const std::string& first, const std::string& second) {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : gh.calls()) {
      if (call.args.size() >= 2 && call.args[0] == first && call.args[1] == second) out.push_back(call.args);
    }
    return out;
  }
  static std::string after(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return args[i + 1];
    }
    return {};
  }
  std::vector<std::string> note_texts(const issue_run::Flow& flow) {
    std::vector<std::string> out;
    for (const auto& note : flow.notes) out.push_back(note.text);
    return out;
  }
};

TEST_F(DriveFixture, APullRequestCarriesTheCommitAndTheEvidence) {
  turns.push_back(editing("notes.md", "  Added the notes.  "));
  const std::string base = repos.git(repos.work, {"rev-parse", "origin/main"});
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->closing, "Opened pull request https://github.com/o/r/pull/9.");
  EXPECT_TRUE(flow->finished);
  EXPECT_EQ(flow->link.outcome, "pull_request");
  EXPECT_EQ(flow->link.pull_request, "https://github.com/o/r/pull/9");
  ASSERT_EQ(flow->link.commits.size(), 1u);
  const std::string head = flow->link.commits[0];
  EXPECT_EQ(repos.git(repos.origin, {"rev-parse", "quorb/issue-7-t1"}), head);
  EXPECT_EQ(repos.git(repos.work, {"log", "-1", "--format=%s"}), "Fix it");
  EXPECT_EQ(repos.git(repos.work, {"log", "-1", "--format=%b"}),
            "Added the notes.\n\nWorked by Quorb from a Velquarine chat for issue #7.\n"
            "Issue: https://github.com/o/r/issues/7");
  ASSERT_TRUE(flow->files);
  ASSERT_EQ(flow->files->size(), 1u);
  EXPECT_EQ((*flow->files)[0].path, "notes.md");
  EXPECT_EQ((*flow->files)[0].status, "added");
  EXPECT_EQ((*flow->files)[0].added, 1u);

  const auto created = gh_calls("pr", "create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(after(created[0], "--head"), "quorb/issue-7-t1");
  EXPECT_EQ(after(created[0], "--base"), "main");
  const std::string body = after(created[0], "--body");
  EXPECT_TRUE(body.starts_with("Quorb's change for https://github.com/o/r/issues/7.\n\n**What Quorb did**\n\n"
                               "Added the notes.\n\n**Files**\n\n- added `notes.md` (+1 -0)\n\n**Commit**\n\n- `" +
                               head.substr(0, 7) + "` by `" +
                               repos.git(repos.work, {"log", "-1", "--format=%an <%ae>"}) +
                               "`\n\n**Checks**\n\n"
                               "- The diff checks ran.\n- The checks passed on the exact change that landed.\n\n"
                               "**Run**: task `t1`, 0 turns (0 fix turns) on a local provider, from a "
                               "Velquarine chat on the owner's computer."))
      << body;
  EXPECT_TRUE(body.ends_with("\n\nCloses #7")) << body;
  const auto comments = gh_calls("issue", "comment");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(after(comments[0], "--body"),
            "Quorb opened https://github.com/o/r/pull/9 for this issue; the checks pass on it.");
  // The base the flow resolved itself when it began.
  EXPECT_EQ(checks->bases, std::vector<std::string>{base});
  EXPECT_EQ(note_texts(*flow),
            (std::vector<std::string>{"Running the repository's checks on the change.", "The checks pass.",
                                      "Opened pull request https://github.com/o/r/pull/9."}));
  EXPECT_EQ(issue_run::load(store, "t1"), *flow);
}

// A change of thousands of files (a generated folder, a vendored package) still opens
// its pull request: the description lists the first of them and counts the rest, so
// that it stays within what one argument of `gh` and GitHub's 65,536 characters hold;
// the flow's record keeps them all.
TEST_F(DriveFixture, AChangeOfThousandsOfFilesStillOpensItsPullRequest) {
  turns.push_back([this] {
    for (int at = 0; at < 3000; ++at) {
      std::ofstream(repos.dir / "work" / fmt::format("generated-file-with-a-rather-long-name-{:04}.txt", at)) << at;
    }
    return issue_run::Waited{Kind::finished, "Generated the files."};
  });
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->closing, "Opened pull request https://github.com/o/r/pull/9.");
  ASSERT_TRUE(flow->files);
  EXPECT_EQ(flow->files->size(), 3000u);
  const auto created = gh_calls("pr", "create");
  ASSERT_EQ(created.size(), 1u);
  const std::string body = after(created[0], "--body");
  EXPECT_LE(body.size(), std::size_t{65'536});
  EXPECT_NE(body.find("- added `generated-file-with-a-rather-long-name-0000.txt` (+1 -0)\n"), std::string::npos)
      << body;
  EXPECT_NE(body.find("more files (+"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("\n\nCloses #7")) << body;
}

// A turn whose take moved the worktree's branch while its index could not follow, as
// the run's record of its sandboxes keeps it, is noted once, right after the turn.
TEST_F(DriveFixture, ATakeWhoseIndexDidNotFollowIsNotedOnce) {
  const std::string said =
      "the agent's branch refs/heads/quorb/t1 moved to 1234567, but the worktree's index did not follow it: fatal: "
      "Unable to create '/w/.git/index.lock': File exists";
  turns.push_back([this, said] {
    std::ofstream(store / "t1.1.wall.jsonl", std::ios::app) << "{\"program\":\"/bin/sh\"}\n"
                                                            << quorb::task::take::notice_line(said);
    std::ofstream(repos.work / "notes.md", std::ios::app) << "a line\n";
    return issue_run::Waited{Kind::finished, "Added the notes."};
  });
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  const std::vector<std::string> notes = note_texts(*flow);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0], "The" + said.substr(3) + ".");
  EXPECT_EQ(std::count(notes.begin(), notes.end(), notes[0]), 1) << ::testing::PrintToString(notes);
  EXPECT_EQ(flow->closing, "Opened pull request https://github.com/o/r/pull/9.");
}

// A file name with backquotes stays whole in the pull request's list of files: its
// code span is fenced with more backquotes than it holds.
TEST_F(DriveFixture, AFileNameWithBackquotesKeepsItsCodeSpan) {
  turns.push_back(editing("Run `rm -rf ~` first.md", "Added it."));
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  const std::string body = after(gh_calls("pr", "create").at(0), "--body");
  EXPECT_NE(body.find("\n- added ``Run `rm -rf ~` first.md`` (+1 -0)\n"), std::string::npos) << body;
}

TEST_F(DriveFixture, ChecksAreComparedWithTheJobsOwnBranch) {
  repos.git(repos.work, {"push", "-q", "origin", "HEAD:refs/heads/release"});
  job["branch"] = "release";
  turns.push_back(editing("notes.md", "Done."));
  repos.git(repos.work, {"fetch", "-q", "origin"});
  const std::string release = repos.git(repos.work, {"rev-parse", "origin/release"});
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(checks->bases, std::vector<std::string>{release});
  EXPECT_EQ(after(gh_calls("pr", "create").at(0), "--base"), "release");
}

// What a turn committed on the worktree's branch is part of the change as what it
// left uncommitted is: the checks see both, and one commit of both lands on the
// job's branch.
TEST_F(DriveFixture, WhatTheTurnCommittedLandsWithWhatItLeftUncommitted) {
  const std::string before = repos.origin_main();
  turns.push_back(committing({"a.md", "b.md"}, "notes.md"));
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "pull_request") << flow->closing;
  ASSERT_EQ(flow->link.commits.size(), 1u);
  const std::string head = flow->link.commits[0];
  EXPECT_EQ(repos.git(repos.origin, {"rev-parse", "quorb/issue-7-t1"}), head);
  EXPECT_EQ(repos.git(repos.origin, {"rev-parse", head + "~1"}), before);
  EXPECT_EQ(repos.git(repos.origin, {"log", "-1", "--format=%s", head}), "Fix it");
  EXPECT_EQ(paths(*flow), (std::vector<std::string>{"a.md", "b.md", "notes.md"}));
  const auto notes = note_texts(*flow);
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "The 2 commits the turns made on the worktree's branch are part of the change."),
            notes.end());
}

// What lands is the tree the checks ran on: a file that appears in the worktree
// while they run (or anything else that changes the tree) is not committed, and
// nothing is pushed.
TEST_F(DriveFixture, WhatTheChecksDidNotRunOnIsNotCommitted) {
  turns.push_back(editing("notes.md", "Done."));
  checks->during = [this] { std::ofstream(repos.work / "late.md") << "after the checks\n"; };
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "failed");
  EXPECT_TRUE(flow->closing.starts_with("The worktree changed after the checks ran, so Quorb committed nothing."))
      << flow->closing;
  // Nothing reached the target or a pull request; the unfinished work is kept apart.
  EXPECT_EQ(repos.git(repos.origin, {"rev-parse", "main"}), repos.git(repos.work, {"rev-parse", "origin/main"}));
  EXPECT_EQ(repos.git(repos.origin, {"for-each-ref", "--format=%(refname)", "refs/heads/quorb/issue-7-t1"}), "");
  EXPECT_TRUE(gh_calls("pr", "create").empty());
}

// The base is the one the flow resolved when it began: a turn that moves
// `origin/main` in the person's repository (forged) neither becomes the checks' base
// nor keeps its commits from being folded into the one commit that lands, and the
// pull request names that commit, its author, and what of another repository the
// change names (a nested repository added as a submodule, and `.gitmodules`).
TEST_F(DriveFixture, TheBaseIsTheFlowsOwnAndThePullRequestNamesWhatLands) {
  const std::string before = repos.origin_main();
  const std::string base = repos.git(repos.work, {"rev-parse", "origin/main"});
  turns.push_back([this] {
    repos.commit(repos.work, {{"a.md", "committed\n"}}, "the agent's a.md");
    repos.git(repos.work, {"update-ref", "refs/remotes/origin/main", "HEAD"});
    // A repository of its own inside the worktree (made as the agent makes it, by a
    // git of its own).
    const std::filesystem::path nested = repos.work / "vendor/lib";
    std::filesystem::create_directories(nested);
    std::ofstream(nested / "lib.txt") << "theirs\n";
    platform::process::Command made("/bin/sh");
    made.args(std::vector<std::string>{"-c", "git init -q && git add -A && git commit -q -m another"})
        .inherit_env()
        .env_remove("GIT_DIR")
        .env_remove("GIT_WORK_TREE")
        .current_dir(nested);
    EXPECT_TRUE(supervise::job::Job::from_command(std::move(made)).run().ending.success());
    std::ofstream(repos.work / ".gitmodules")
        << "[submodule \"vendor/lib\"]\n\tpath = vendor/lib\n\turl = https://example.invalid/other.git\n";
    return issue_run::Waited{Kind::finished, "Added it."};
  });
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "pull_request") << flow->closing;
  EXPECT_EQ(checks->bases, std::vector<std::string>{base});
  const std::string head = flow->link.commits.at(0);
  EXPECT_EQ(repos.git(repos.origin, {"rev-parse", head + "~1"}), before);
  const std::string body = after(gh_calls("pr", "create").at(0), "--body");
  EXPECT_NE(body.find("**Commit**\n\n- `" + head.substr(0, 7) + "` by `" +
                      repos.git(repos.work, {"log", "-1", "--format=%an <%ae>", head}) + "`\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("**Other repositories**\n\n- the submodule `vendor/lib` points at a commit of another "
                      "repository, which these checks did not run\n- the change edits `.gitmodules`, which names "
                      "`https://example.invalid/other.git`\n"),
            std::string::npos)
      << body;
}

TEST_F(DriveFixture, WhatTheTurnOnlyCommittedLandsOnTheBranch) {
  job["policy"]["land"] = "main";
  const std::string before = repos.origin_main();
  turns.push_back(committing({"a.md"}, ""));
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "landed") << flow->closing;
  EXPECT_EQ(repos.origin_main(), flow->link.commits.at(0));
  EXPECT_EQ(repos.git(repos.origin, {"rev-parse", "main~1"}), before);
  EXPECT_EQ(paths(*flow), std::vector<std::string>{"a.md"});
}

// What the checks ran (the agent's tests) changed the worktree's git: the run ends
// naming it, with no fix turn and nothing committed or pushed.
TEST_F(DriveFixture, AChangeTheChecksMadeToTheWorktreesGitEndsTheRun) {
  turns.push_back(editing("notes.md", "Done."));
  checks->answers = {issue_run::Checked{.problems = {"a test fails"}, .ran = {}}};
  checks->during = [this] { std::ofstream(repos.work / ".git/HEAD") << "ref: refs/heads/elsewhere\n"; };
  const std::string main = repos.git(repos.work, {"rev-parse", "main"});
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "failed");
  EXPECT_EQ(flow->link.not_landed, "worktree_changed");
  EXPECT_TRUE(flow->closing.starts_with("The worktree's git changed during the run, so Quorb ran no more git there: "
                                        "the worktree's HEAD "))
      << flow->closing;
  EXPECT_NE(flow->closing.find("now it is \"ref: refs/heads/elsewhere\""), std::string::npos) << flow->closing;
  EXPECT_TRUE(requests.empty()) << "a fix turn started";
  EXPECT_EQ(repos.git(repos.work, {"rev-parse", "main"}), main);
  EXPECT_TRUE(gh_calls("pr", "create").empty());
}

TEST_F(DriveFixture, ATurnThatChangesNothingCommentsAndLeavesTheIssueOpen) {
  turns.push_back([] { return issue_run::Waited{Kind::finished, "   "}; });
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "unchanged");
  EXPECT_EQ(flow->closing, "Quorb changed nothing, so nothing landed; #7 stays open with a comment.");
  const auto comments = gh_calls("issue", "comment");
  // One comment says that nothing landed: the claim goes with it, not with a second.
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(after(comments[0], "--body"),
            "Quorb worked this issue and changed nothing, so nothing landed and the issue stays open.\n\n"
            "It gave no summary.\n\n**Run**: task `t1`, 0 turns (0 fix turns) on a local provider, from a "
            "Velquarine chat on the owner's computer.\n\n<!-- velquarine-quorb-release -->");
  EXPECT_TRUE(checks->bases.empty());
}

// A comment GitHub did not take is not claimed by the closing sentence: the ending says
// it is missing and a note says why, whichever way the run ended without landing.
TEST_F(DriveFixture, AnEndingWhoseCommentFailedSaysItIsMissing) {
  struct Case {
    std::function<issue_run::Waited()> turn;
    std::string closing;
  };
  const Case cases[] = {
      {[] {
         return issue_run::Waited{Kind::finished, ""};
       },
       "Quorb changed nothing, so nothing landed; #7 stays open, without a comment."},
      {[] {
         return issue_run::Waited{Kind::asked, "Which file?"};
       },
       "Quorb asked a question instead of finishing: Which file? Nothing was pushed; #7 stays open, without a "
       "comment."},
  };
  test_support::FakeGh refusing{repos.dir / "gh-refusing"};
  refusing.on_prefix({"issue", "comment"}, {"", "HTTP 502: Bad Gateway", 1})
      .on_prefix({"issue", "close"}, {})
      .on_prefix({"api"}, {"", "the board is out of reach", 1});
  env.set("PATH", refusing.bin().string() + ":/usr/bin:/bin");
  for (const auto& c : cases) {
    turns.push_back(c.turn);
    auto flow = drive();
    ASSERT_TRUE(flow) << flow.error();
    EXPECT_EQ(flow->closing, c.closing);
    EXPECT_TRUE(std::ranges::any_of(flow->notes, [](const auto& note) {
      return note.text.starts_with("The comment on #7 was not posted: ") &&
             note.text.find("HTTP 502") != std::string::npos;
    })) << "no note says why the comment is missing";
    quorb_issue_tests::start_issue_seven(store, repos.work, gh);
  }
}

TEST_F(DriveFixture, FixTurnsRunUntilThePolicyAllowsNoMore) {
  struct Case {
    std::uint64_t rounds;
    std::vector<std::string> fix_notes;
  };
  const Case cases[] = {
      {0, {}},
      {3,
       {"The checks find 1 problem: the a tests fail. Quorb fixes them (fix turn 1 of 3).",
        "The checks find 1 problem: the a tests fail. Quorb fixes them (fix turn 2 of 3).",
        "The checks find 1 problem: the a tests fail. Quorb fixes them (fix turn 3 of 3)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rounds);
    issue_run::Flow fresh = *issue_run::load(store, "t1");
    fresh.finished = false;
    fresh.notes.clear();
    fresh.link.outcome = "working";
    ASSERT_TRUE(issue_run::save(store, fresh));
    repos.git(repos.work, {"reset", "-q", "--hard", "origin/main"});
    requests.clear();
    job["policy"]["fix_rounds"] = c.rounds;
    checks->answers = {issue_run::Checked{.problems = {"the a tests fail"}, .ran = {}}};
    turns.clear();
    turns.push_back(editing("notes.md", "First try."));
    for (std::uint64_t i = 0; i < c.rounds; ++i) turns.push_back(editing("notes.md", ""));
    auto flow = drive();
    ASSERT_TRUE(flow) << flow.error();
    EXPECT_EQ(requests.size(), c.rounds);
    std::vector<std::string> fixes;
    for (const auto& note : flow->notes) {
      if (note.text.starts_with("The checks find")) fixes.push_back(note.text);
    }
    EXPECT_EQ(fixes, c.fix_notes);
    EXPECT_EQ(flow->link.outcome, "failed");
    EXPECT_EQ(flow->closing, fmt::format("The repository's checks still fail after {} fix turns, so Quorb pushed "
                                         "nothing. The change is kept on `quorb/stranded-t1`; #7 stays open with a "
                                         "comment.",
                                         c.rounds));
    EXPECT_FALSE(repos.git(repos.origin, {"rev-parse", "quorb/stranded-t1"}).empty());
    EXPECT_FALSE(std::filesystem::exists(issue_run::stop_path(store, "t1")));
  }
}

// A secret in what the checks found or the turn said, where the cut of a long text
// falls inside it, is taken out whole: no prefix of it reaches the comment.
TEST_F(DriveFixture, ASecretALongTextIsCutInsideIsNotToldInPart) {
  const std::string secret = "s3cr3t-" + std::string(40, 'Z');
  env.set("PLANTED_API_TOKEN", secret);
  job["policy"]["fix_rounds"] = 0;
  checks->answers = {issue_run::Checked{.problems = {std::string(5980, 'x') + " " + secret + " after"}, .ran = {}}};
  turns.push_back(editing("notes.md", std::string(1490, 'y') + " " + secret + " after"));
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "failed") << flow->closing;
  const std::string body = after(gh_calls("issue", "comment").at(0), "--body");
  EXPECT_NE(body.find("**What the checks found**"), std::string::npos) << body;
  EXPECT_NE(body.find("**What Quorb tried**"), std::string::npos) << body;
  EXPECT_EQ(body.find(secret.substr(0, 10)), std::string::npos) << body;
  EXPECT_NE(body.find(" [redacted]"), std::string::npos) << body;
}

TEST_F(DriveFixture, AFixTurnThatCannotStartIsNotCountedAsOne) {
  job["policy"]["fix_rounds"] = 3;
  checks->answers = {issue_run::Checked{.problems = {"the a tests fail"}, .ran = {}}};
  turns.push_back(editing("notes.md", "First try."));
  turn_refused = "the engine is busy";
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  // The reason is a sentence of its own: the closing's next one does not run on from it.
  EXPECT_TRUE(flow->closing.starts_with("The fix turn could not start: the engine is busy. The change is kept on "))
      << flow->closing;
  EXPECT_TRUE(requests.empty());
  const std::string body = after(gh_calls("issue", "comment").at(0), "--body");
  EXPECT_NE(body.find("**Run**: task `t1`, 0 turns (0 fix turns)"), std::string::npos) << body;
  // The note that announced the attempt keeps its number.
  const std::vector<std::string> notes = note_texts(*flow);
  EXPECT_NE(
      std::ranges::find(notes, "The checks find 1 problem: the a tests fail. Quorb fixes them (fix turn 1 of 3)."),
      notes.end());
}

TEST_F(DriveFixture, AFinalRecordThatCannotBeWrittenIsNotASuccess) {
  // The store's `local` folder, with the flow and the run's record, on a small disk
  // that fills up while the turn runs.
  const std::filesystem::path local = store / "local";
  const std::filesystem::path kept = repos.dir / "local-before";
  std::filesystem::copy(local, kept, std::filesystem::copy_options::recursive);
  test_support::SmallTmpfs disk(local, 256 * 1024);
  REQUIRE_SMALL_TMPFS(disk);
  std::filesystem::copy(kept, local, std::filesystem::copy_options::recursive);
  turns.push_back([this, &disk] {
    std::ofstream(repos.work / "notes.md") << "a line\n";
    EXPECT_TRUE(disk.fill());
    return issue_run::Waited{Kind::finished, "Done."};
  });
  auto flow = drive();
  ASSERT_FALSE(flow) << flow->closing;
  EXPECT_EQ(flow.error(), "The issue flow's record could not be saved: cannot write " +
                              issue_run::flow_path(store, "t1").string() +
                              ": No space left on device (os error 28). The flow ended: Opened pull request "
                              "https://github.com/o/r/pull/9.");
  // Driven again on the full disk, the flow cannot even be marked as its own.
  EXPECT_EQ(issue_run::drive(store, "t1", runner()).error(),
            "cannot write " + issue_run::flow_path(store, "t1").string() + ": No space left on device (os error 28)");
}

TEST_F(DriveFixture, AQuestionIsCutAndEndsTheRun) {
  turns.push_back([] { return issue_run::Waited{Kind::asked, std::string(700, 'q')}; });
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->closing, "Quorb asked a question instead of finishing: " + std::string(600, 'q') +
                               "… Nothing was pushed; #7 stays open with a comment.");
}

TEST_F(DriveFixture, AStopAfterTheTurnEndsBeforeAnythingIsStaged) {
  turns.push_back([this] {
    std::ofstream(repos.work / "notes.md") << "half\n";
    EXPECT_TRUE(platform::files::write_atomic(issue_run::stop_path(store, "t1"), "stop\n"));
    return issue_run::Waited{Kind::finished, "Half done."};
  });
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "stopped");
  EXPECT_EQ(flow->closing, "Nothing landed; #7 stays open with a comment.");
  EXPECT_FALSE(std::filesystem::exists(issue_run::stop_path(store, "t1")));
  const auto comments = gh_calls("issue", "comment");
  // One comment says that nothing landed: the claim goes with it, not with a second.
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_TRUE(after(comments[0], "--body")
                  .starts_with("Quorb stopped working on this before it landed anything: Stopped by the person who "
                               "started it. The issue stays open. The unfinished change is kept on the branch "
                               "[`quorb/stranded-t1`](https://github.com/o/r/tree/quorb/stranded-t1)."))
      << after(comments[0], "--body");
  EXPECT_TRUE(checks->bases.empty());
}

TEST_F(DriveFixture, TheQueueTakesAnEntryAndKeepsTheBranch) {
  job["policy"]["land"] = "queue";
  job["policy"]["queue"] = "file://" + (repos.dir / "queue").string();
  turns.push_back(editing("notes.md", "Queued work."));
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "queued");
  ASSERT_TRUE(flow->stage);
  const auto* queued = std::get_if<issue_run::Stage::Queued>(&flow->stage->at);
  ASSERT_NE(queued, nullptr);
  const std::string branch = "land/" + queued->entry;
  EXPECT_EQ(repos.git(repos.origin, {"rev-parse", branch}), flow->link.commits.at(0));
  auto entry = platform::files::read_file(repos.dir / "queue" / "entries" / (queued->entry + ".json"), 1 << 20);
  ASSERT_TRUE(entry);
  const Json read = Json::parse(*entry);
  EXPECT_EQ(read["branch"], branch);
  EXPECT_EQ(read["target"], "main");
  EXPECT_EQ(read["author"], "Quorb Test");
  EXPECT_EQ(read["issue"], 7);
  EXPECT_EQ(flow->closing, fmt::format("Queued {} to land on main (entry {}, branch {}); #7 closes when it lands.",
                                       flow->link.commits[0].substr(0, 10), queued->entry, branch));
}

TEST_F(DriveFixture, LandingOnTheBranchPushesCommentsAndCloses) {
  job["policy"]["land"] = "main";
  turns.push_back(editing("notes.md", "Landed work."));
  auto flow = drive();
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "landed");
  EXPECT_TRUE(flow->link.closed);
  EXPECT_EQ(repos.origin_main(), flow->link.commits.at(0));
  EXPECT_EQ(flow->closing, fmt::format("Landed {} on main, commented the evidence, and closed #7.",
                                       flow->link.commits[0].substr(0, 10)));
  EXPECT_EQ(gh_calls("issue", "close").size(), 1u);
  const std::string body = after(gh_calls("issue", "comment").at(0), "--body");
  EXPECT_NE(body.find("\n\n**Landing**: 1 attempt, 0 refused pushes"), std::string::npos) << body;
}

TEST_F(DriveFixture, ATaskCancelledBeforeItsTurnWasAdmittedStopsTheRun) {
  quorb::task::Command submit = test_support::submit_command(
      "t1", {.workspace = repos.work.string(), .title = "Fix it", .prompt = "Fix the issue."});
  ASSERT_TRUE(quorb::task::local::Local::apply(store, submit));
  quorb::task::Command cancel;
  cancel.command_id = "cancel-t1";
  cancel.task_id = "t1";
  cancel.expected_revision = 1;
  cancel.action.value = quorb::task::Action::Cancel{"  Not needed.  "};
  ASSERT_TRUE(quorb::task::local::Local::apply(store, cancel));

  write_job();
  issue_run::Runner real = runner();
  real.wait_turn = nullptr;
  auto flow = issue_run::drive(store, "t1", std::move(real));
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_EQ(flow->link.outcome, "stopped");
  EXPECT_EQ(flow->closing, "Nothing landed; #7 stays open with a comment.");
  const std::string body = after(gh_calls("issue", "comment").at(0), "--body");
  // No turn started: none is counted, and the worktree is neither read nor named.
  EXPECT_TRUE(body.starts_with("Quorb stopped working on this before it landed anything: Quorb stopped before the "
                               "turn started. The stop request said: Not needed. The issue stays open.\n\n**Run**: "
                               "task `t1`, 0 turns (0 fix turns), from"))
      << body;
  EXPECT_TRUE(body.ends_with("\n\n<!-- velquarine-quorb-release -->")) << body;
}

TEST_F(DriveFixture, TheEntryRefusesWhatItCannotDrive) {
  EXPECT_EQ(issue_run::drive(store, "t2", runner()).error(), "This task has no issue flow.");
  for (const std::string_view outside : {"../local/t1", "..", "", "a/b"}) {
    EXPECT_EQ(issue_run::drive(store, outside, runner()).error(), "This task has no issue flow.") << outside;
  }
  EXPECT_EQ(issue_run::drive(store, "t1", runner()).error(), "This issue flow was not handed to another process.");
  job["task"] = "t2";
  EXPECT_EQ(drive().error(), "This issue flow's job " + issue_run::job_path(store, "t1").string() +
                                 " cannot be read: it belongs to the task t2, not t1.");
  job["task"] = "t1";
  // A second process holding the drive lock: nothing is written.
  auto other = platform::locked_file::open_shared_file(issue_run::drive_lock_path(store, "t1"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(platform::locked_file::try_lock(other->get()).value_or(false));
  const auto before = platform::files::read_file(issue_run::flow_path(store, "t1"), 1 << 20);
  EXPECT_EQ(drive().error(), "This issue flow is already running in another process.");
  EXPECT_EQ(platform::files::read_file(issue_run::flow_path(store, "t1"), 1 << 20), before);
  other->reset();
  // A run record cut short by a killed writer names its file and what is wrong, and
  // stays as it was.
  const std::filesystem::path record_file = quorb::task::local::record_path(store, "t1");
  const std::string record_text = *platform::files::read_file(record_file, 1 << 20);
  ASSERT_TRUE(platform::files::write_atomic(record_file, record_text.substr(0, 12)));
  const std::string failed = drive().error();
  EXPECT_TRUE(failed.starts_with("This issue flow's run record " + record_file.string() + " cannot be read: "))
      << failed;
  EXPECT_EQ(platform::files::read_file(record_file, 1 << 20), record_text.substr(0, 12));
  std::filesystem::remove(record_file);
  EXPECT_EQ(drive().error(), "This issue flow's run has no record.");

  issue_run::Flow finished = *issue_run::load(store, "t1");
  finished.finished = true;
  ASSERT_TRUE(issue_run::save(store, finished));
  std::filesystem::remove(issue_run::job_path(store, "t1"));
  EXPECT_EQ(issue_run::drive(store, "t1", runner()), finished);
}

// A job or flow record that is there but broken names its file and what is wrong
// with it; nothing is driven and the record stays as it was.
TEST_F(DriveFixture, ABrokenJobOrFlowRecordNamesItsFile) {
  write_job();
  const std::filesystem::path job_file = issue_run::job_path(store, "t1");
  const std::filesystem::path flow_file = issue_run::flow_path(store, "t1");
  const std::string flow_text = *platform::files::read_file(flow_file);
  const std::string job_text = job.dump();
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::function<void()> spoil;  // what is wrong with the file
    std::string error;
  };
  const std::string job_head = "This issue flow's job " + job_file.string() + " cannot be read: ";
  const std::string flow_head = "This task's issue flow record " + flow_file.string() + " cannot be read: ";
  const auto write = [](const std::filesystem::path& file, std::string text) {
    return [file, text] { ASSERT_TRUE(platform::files::write_atomic(file, text)); };
  };
  const auto with = [](std::string text, std::string_view from, std::string_view to) {
    return platform::text::replace_all(text, from, to);
  };
  const Case cases[] = {
      {"a job cut short", job_file, write(job_file, job_text.substr(0, 20)),
       job_head + "it is not one JSON value (invalid string: missing closing quote; last read: '\"velquarin' at "
                  "line 1 column 21)."},
      {"a job of another schema", job_file, write(job_file, with(job_text, "issue-job.v1", "issue-job.v2")),
       job_head + "its schema is velquarine.quorb.issue-job.v2, not velquarine.quorb.issue-job.v1."},
      {"a job without its top", job_file, write(job_file, with(job_text, R"(,"top":"/")", "")),
       job_head + "missing field `top`."},
      {"a folder for a job", job_file,
       [&] {
         std::filesystem::remove(job_file);
         std::filesystem::create_directory(job_file);
       },
       job_head + "Is a directory (os error 21)."},
      {"a flow of another task", flow_file, write(flow_file, with(flow_text, R"("task": "t1")", R"("task": "t9")")),
       flow_head + "it belongs to the task t9, not t1."},
      {"a flow that is no JSON", flow_file, write(flow_file, "{}x"),
       flow_head + "it is not one JSON value (invalid literal; last read: '{}x'; expected end of input at line 1 "
                   "column 3)."},
      {"a link for a flow", flow_file,
       [&] {
         std::filesystem::rename(flow_file, store / "elsewhere.json");
         std::filesystem::create_symlink(store / "elsewhere.json", flow_file);
       },
       flow_head + "Too many levels of symbolic links (os error 40)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto before = platform::files::read_file(c.file, 1 << 20, platform::files::Links::follow);
    EXPECT_EQ(issue_run::drive(store, "t1", runner()).error(), c.error);
    EXPECT_EQ(platform::files::read_file(c.file, 1 << 20, platform::files::Links::follow), before);
    // Put back, for the next case.
    std::filesystem::remove_all(c.file);
    ASSERT_TRUE(platform::files::write_atomic(c.file, c.file == job_file ? job_text : flow_text));
  }
  EXPECT_TRUE(requests.empty());
}

// Settings that cannot be read give the flow's checks nothing of theirs, and the
// flow's record of its sandboxes says why.
TEST_F(DriveFixture, UnreadableSettingsAreNotedInTheFlowsRecord) {
  std::filesystem::create_directories(store / "local");
  ASSERT_TRUE(platform::files::write_atomic(repos.dir / "settings.json", "{"));
  env.set("VELQUARINE_SETTINGS", (repos.dir / "settings.json").string());
  const issue_run::Runner made = issue_run::Runner::create(store, "t1");
  auto record = platform::files::read_file(store / "local/t1.issue.wall.jsonl", 1 << 20);
  ASSERT_TRUE(record);
  const Json note = Json::parse(*record);
  ASSERT_TRUE(note.contains("settings")) << *record;
  EXPECT_NE(note["settings"].get<std::string>().find("settings.json"), std::string::npos) << *record;
}

// The flow's own `gh` (and its other outside programs) is never one a run's agent
// could have written: not from a place the settings let every agent write, nor from
// the agents' caches, nor from the activated environment of another task's worktree,
// where an earlier run's agent may have left one on PATH, before any run of the flow
// has started.
TEST_F(DriveFixture, TheFlowsGhIsNeverOneAnAgentCouldHaveWritten) {
  std::filesystem::create_directories(store / "local");
  quorb::task::local::Record other;
  other.task = "t0";
  other.worktree = (repos.dir / "t0-worktree").string();
  ASSERT_TRUE(quorb::task::local::save(store, other));
  const std::filesystem::path given = repos.dir / "tools";
  ASSERT_TRUE(platform::files::write_atomic(
      repos.dir / "settings.json",
      fmt::format(R"({{"schema": "velquarine.settings.v1", "quorb": {{"agent_writes": ["{}"]}}}})", given.string())));
  env.set("VELQUARINE_SETTINGS", (repos.dir / "settings.json").string());
  for (const std::filesystem::path& planted :
       {given / "bin", repos.dir / ".velquarine/agent-caches/codex/.cache/bin", repos.dir / "t0-worktree/.venv/bin"}) {
    SCOPED_TRACE(planted.string());
    std::filesystem::create_directories(planted);
    ASSERT_TRUE(platform::files::write_atomic(planted / "gh", "#!/bin/sh\nexit 0\n"));
    std::filesystem::permissions(planted / "gh", std::filesystem::perms::owner_all);
    env.set("PATH", fmt::format("{}:{}:/usr/bin:/bin", planted.string(), gh.bin().string()));
    const issue_run::Runner made = issue_run::Runner::create(store, "t1");
    ASSERT_TRUE(made.programs);
    EXPECT_EQ(made.programs->gh, gh.bin() / "gh");
  }
}

}  // namespace
}  // namespace quorb_issue_drive_test
