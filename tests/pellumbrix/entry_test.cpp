#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "knowledge/cli.h"
#include "pellumbrix/entry.h"
#include "pellumbrix/xpnet/xpnet.h"
#include "pellumbrix/options.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string> args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = pellumbrix::run(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return {status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

class EntryTest : public testing::Test {
 protected:
  test_support::TempDir home;
  test_support::EnvGuard env{"HOME", home.path().c_str()};
};

TEST_F(EntryTest, VersionPrintsTheProgramLine) {
  const auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(pellumbrix 1\.0\.0 \([A-Za-z0-9._-]+ ([0-9a-f]{10}|unknown) clean\)\n)")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(EntryTest, HelpTextsGoToTheirStreams) {
  const auto repository = run({"repository", "--help"});
  EXPECT_EQ(repository.status, 0);
  EXPECT_EQ(repository.err, "");
  EXPECT_EQ(repository.out,
            "pellumbrix repository --grant FILE [--store DIRECTORY] [--detach]\n\n"
            "Runs an explicitly admitted repository task through the common owner.\n"
            "The profile requires acceptance=false, route=never, and off or explicitly frozen knowledge context, "
            "with no hard dollar limit.\n"
            "--detach starts a separate model host and returns a pending launch receipt.\n"
            "Use quorb task view, cancel, recover, and check for the retained task.\n");

  const std::string usage(pellumbrix::usage());
  EXPECT_TRUE(usage.starts_with("usage: pellumbrix <terminal-bench-task> [options]\n"));
  EXPECT_TRUE(usage.ends_with("Exit codes: 0 the tests passed, 1 they didn't, 2 the run couldn't start."));
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage + "\n");
  }
}

TEST_F(EntryTest, MessagesAndExitCodes) {
  const std::string grant = home.write("grant.json", "{}").string();
  const std::string study_usage =
      "knowledge study: pellumbrix kb study draft SNAPSHOT.json TASKS_DIR PLAN.json TASK [TASK ...]\n"
      "pellumbrix kb study freeze PLAN.json SNAPSHOT.json STUDY_DIR\n"
      "pellumbrix kb study run STUDY_DIR\n"
      "pellumbrix kb study report STUDY_DIR\n"
      "Drafting/freezing/reporting run no model. Running executes the frozen assignments and their declared model "
      "budgets.\n";
  const std::string issue_usage = "usage: pellumbrix issue-flow --store DIRECTORY --task ID\n";
  constexpr std::string_view kRelayMissing =
      "name the relay with --relay, such as --relay ws://127.0.0.1:7447; publishing sends entries to other people, "
      "so there's no default relay";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--version", "x"}, "unknown option --version\n\n" + std::string(pellumbrix::usage()) + "\n"},
      {{"a", "b"}, "one task at a time; b is extra\n"},
      {{"xp", "status"}, "unknown command status\n\n" + std::string(pellumbrix::xpnet::usage()) + "\n"},
      // repository
      {{"repository"}, "{\"error\":\"repository requires --grant\"}\n"},
      {{"repository", "--grant"}, "{\"error\":\"an option needs a value\"}\n"},
      {{"repository", "--help", "--grant", "g"}, "{\"error\":\"unknown or repeated repository option\"}\n"},
      {{"repository", "--detach", "--detach", "--grant", "g"}, "{\"error\":\"give --detach only once\"}\n"},
      {{"repository", "--grant", "a", "--grant", "b"}, "{\"error\":\"unknown or repeated repository option\"}\n"},
      {{"repository", "--store", "s", "--store", "s"}, "{\"error\":\"unknown or repeated repository option\"}\n"},
      {{"repository", "--grant", (home / "missing").string()}, "{\"error\":\"No such file or directory\"}\n"},
      // A launch refusal is a diagnostic without cause.
      {{"repository", "--grant", grant, "--detach"}, "{\"error\":\"the execution grant has an invalid shape\"}\n"},
      // issue flow
      {{"issue-flow"}, issue_usage},
      {{"issue-flow", "--store", "s"}, issue_usage},
      {{"issue-flow", "--store", "s", "--task", "t", "--task", "u"}, issue_usage},
      {{"issue-flow", "--store", "s", "--task"}, issue_usage},
      {{"issue-flow", "--store", "s", "--other", "t"}, issue_usage},
      {{"issue-flow", "--task", "t", "--store", (home / "store").string()},
       "{\"error\":\"This task has no issue flow.\"}\n"},
      // kb study and sharing
      {{"kb", "study"}, study_usage},
      {{"kb", "study", "run"}, study_usage},
      {{"kb", "study", "freeze", "p", "s"}, study_usage},
      {{"kb", "study", "draft", "s", "t", "p"}, study_usage},
      {{"kb", "snapshot-create"}, "--package is required\n"},
      {{"kb", "snapshot-check"}, "this command needs exactly one entry or bundle\n"},
      {{"kb", "publish", "--help"}, std::string(knowledge::cli::usage()) + "\n"},
      {{"kb", "sync", "--key-file", "k", "--remote", "r"}, std::string(kRelayMissing) + "\n"},
      {{"kb", "publish"}, std::string(kRelayMissing) + "\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
}

TEST_F(EntryTest, AFinishedIssueFlowIsPrintedAsItStands) {
  home.write("store/local/t1.issue.json",
             R"({"schema":"velquarine.quorb.issue-run.v1","task":"t1","link":{"repository":"o/r","number":7,)"
             R"("url":"u","title":"T","outcome":"landed","commits":["abc"],"closed":true},"notes":[],)"
             R"("finished":true,"closing":"Landed abc on main."})");
  const auto r = run({"issue-flow", "--store", (home / "store").string(), "--task", "t1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\"task\":\"t1\",\"outcome\":\"landed\",\"closing\":\"Landed abc on main.\",\"commits\":[\"abc\"]}\n");
}

TEST_F(EntryTest, AnOversizedGrantIsReadPastTheCeiling) {
  // With HOME at the test folder the default store is found; an oversized grant is
  // read to one byte past the ceiling, never refused as unreadable.
  const std::string big = home.write("big.json", std::string(70'000, ' ')).string();
  const auto r = run({"repository", "--grant", big});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "{\"error\":\"the execution grant must be bounded strict JSON\",\"cause\":\"configuration\"}\n");
}

}  // namespace
