// The issue flow's job, policy and flow records, their files, and the small texts
// the flow's messages use.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "quorb/issue/run.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace quorb_issue_records_test {
namespace {

namespace issue_run = quorb::task::issue_run;
using Json = nlohmann::ordered_json;

// This job parses as it stands, so when a test changes one part of a fresh copy, a refusal can be
// traced to that change.
Json a_job() {
  return Json::parse(R"({"schema":"velquarine.quorb.issue-job.v1","task":"t1","repository":"o/r",
    "issue":{"number":7,"title":"Fix it","body":"It breaks.","url":"https://github.com/o/r/issues/7","open":true,
             "comments":[]},
    "policy":{},"branch":"main","top":"/src/r"})");
}

TEST(IssueJob, ReadsThePolicyWithItsDefaultsAndRefusesWhatItDoesNotKnow) {
  auto job = issue_run::parse_job(a_job().dump(), "t1");
  ASSERT_TRUE(job) << job.error().message();
  const issue_run::Policy& policy = job->policy;
  // The job's policy is an empty object, so each value checked from here on is a default filled in
  // by the parser and not something the job said.
  EXPECT_EQ(policy.land, issue_run::Land::pull_request);
  EXPECT_EQ(policy.claim_hours, 6u);
  EXPECT_EQ(policy.fix_rounds, 3u);
  EXPECT_FALSE(policy.fmt || policy.clippy);
  EXPECT_FALSE(policy.branch || policy.max_steps || policy.continue_turns || policy.trailer || policy.queue);
  EXPECT_EQ(policy.project, quorb::claim::Project{});

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool reads;
  };
  // Strictness differs by level. An unknown key is refused inside the policy but accepted in the
  // job and in the issue, so another process may add fields there. Null passes for trailer but not
  // for fmt, and fix_rounds accepts 0 but not -1.
  const Case cases[] = {
      {"an unknown policy key", [](Json& j) { j["policy"]["colour"] = "red"; }, false},
      {"a null fmt", [](Json& j) { j["policy"]["fmt"] = nullptr; }, false},
      {"a null trailer", [](Json& j) { j["policy"]["trailer"] = nullptr; }, true},
      {"a land outside its values", [](Json& j) { j["policy"]["land"] = "push"; }, false},
      {"no top", [](Json& j) { j.erase("top"); }, false},
      {"an unknown job key", [](Json& j) { j["later"] = 1; }, true},
      {"an unknown issue key", [](Json& j) { j["issue"]["labels"] = Json::array(); }, true},
      {"another task", [](Json& j) { j["task"] = "t2"; }, false},
      {"another schema", [](Json& j) { j["schema"] = "velquarine.quorb.issue-job.v2"; }, false},
      {"a negative fix_rounds", [](Json& j) { j["policy"]["fix_rounds"] = -1; }, false},
      {"fix_rounds 0", [](Json& j) { j["policy"]["fix_rounds"] = 0; }, true},
  };
  for (const Case& c : cases) {
    Json job_json = a_job();
    c.change(job_json);
    auto read = issue_run::parse_job(job_json.dump(), "t1");
    EXPECT_EQ(read.has_value(), c.reads) << c.name;
    // A wrong task, a wrong schema and a bad policy value all give this same sentence, so the
    // message does not tell the causes apart. The case name is printed to show which one failed.
    if (!read) EXPECT_EQ(read.error().message(), "This issue flow's job cannot be read.") << c.name;
  }
  EXPECT_FALSE(issue_run::parse_job(R"({"schema":"a","schema":"b"})", "t1"));
  // The text before the extra "x" is a job that parses by itself, so this shows that the whole
  // input must be one JSON value.
  EXPECT_FALSE(issue_run::parse_job(a_job().dump() + " x", "t1"));
}

TEST(IssueJob, AMissingFileWasNotHandedOver) {
  test_support::TempDir dir;
  // A job that is not there has its own kind and message, distinct from the sentence for a job
  // that is there but cannot be read.
  EXPECT_EQ(issue_run::read_job(dir.path(), "t1").error().kind(), quorb::task::FailureKind::NotFound);
  EXPECT_EQ(issue_run::read_job(dir.path(), "t1").error().message(),
            "This issue flow was not handed to another process.");
  ASSERT_TRUE(platform::files::ensure_private_dir(dir / "local"));
  ASSERT_TRUE(platform::files::write_atomic(issue_run::job_path(dir.path(), "t1"), a_job().dump()));
  auto job = issue_run::read_job(dir.path(), "t1");
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->issue.number, 7u);
  // What to_json writes must be accepted by parse_job and compare equal to the job it came from. A
  // field added to one direction alone breaks this once it holds a value.
  EXPECT_EQ(issue_run::parse_job(job->to_json().dump(), "t1"), job);
}

TEST(IssueFlow, SavesInItsOrderAndReadsBackTheSame) {
  test_support::TempDir dir;
  issue_run::Flow flow;
  flow.task = "t1";
  flow.link.repository = "o/r";
  flow.link.number = 7;
  flow.link.outcome = "working";
  // The directory is still empty here, so save has to manage without the caller preparing anything
  // in it.
  ASSERT_TRUE(issue_run::save(dir.path(), flow));
  auto bytes = platform::files::read_file(issue_run::flow_path(dir.path(), "t1"), 1 << 20);
  ASSERT_TRUE(bytes);
  const Json written = Json::parse(*bytes);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  // The ordered JSON type keeps keys as they stand in the file, so this compares the written order
  // too. An unset file list leaves its key out, while an unset process id is written as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "task", "link", "notes", "finished", "process_id", "closing"}));
  EXPECT_TRUE(written["process_id"].is_null());
  EXPECT_NE(bytes->back(), '\n');

  // This makes a list that is set but empty. It must be written as [] and load as set, because an
  // unset list is a different state with no key at all.
  flow.files.emplace();
  flow.stage = issue_run::Stage{issue_run::Stage::Landing{.step = issue_run::LandingStep::recheck}};
  ASSERT_TRUE(issue_run::save(dir.path(), flow));
  EXPECT_EQ(issue_run::load(dir.path(), "t1"), flow);
  EXPECT_EQ(Json::parse(*platform::files::read_file(issue_run::flow_path(dir.path(), "t1"), 1 << 20))["files"],
            Json::array());
  EXPECT_FALSE(issue_run::load(dir.path(), "t2"));
}

TEST(IssueFlow, NamesPlacementAndTheStopMarker) {
  EXPECT_EQ(issue_run::names({}), "");
  EXPECT_EQ(issue_run::names(std::vector<std::string>{"a", "b"}), "`a`, `b`");

  struct Case {
    const char* value;
    const char* phrase;
  };
  // The match is exact: capitals or a trailing space fall back to the owner's computer, just as an
  // unset variable does.
  const Case cases[] = {{"gce", "on a GCE pool host"},
                        {"tolvane", "on a Tolvane sandbox"},
                        {"GCE", "on the owner's computer"},
                        {"tolvane ", "on the owner's computer"},
                        {nullptr, "on the owner's computer"}};
  for (const Case& c : cases) {
    test_support::EnvGuard env("VELQUARINE_QUORB_PLACEMENT", c.value);
    EXPECT_EQ(issue_run::placement(), c.phrase) << (c.value ? c.value : "unset");
  }

  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "local");
  EXPECT_FALSE(issue_run::stop_requested(dir.path(), "t1"));
  // A symbolic link whose target does not exist is no stop request, although the directory has an
  // entry of that name.
  std::filesystem::create_symlink(dir / "nowhere", issue_run::stop_path(dir.path(), "t1"));
  EXPECT_FALSE(issue_run::stop_requested(dir.path(), "t1"));
  std::filesystem::remove(issue_run::stop_path(dir.path(), "t1"));
  // A directory at the path counts, and so does the empty file further down, so existence decides
  // and not content.
  std::filesystem::create_directory(issue_run::stop_path(dir.path(), "t1"));
  EXPECT_TRUE(issue_run::stop_requested(dir.path(), "t1"));
  std::filesystem::remove(issue_run::stop_path(dir.path(), "t1"));
  ASSERT_TRUE(platform::files::write_atomic(issue_run::stop_path(dir.path(), "t1"), ""));
  EXPECT_TRUE(issue_run::stop_requested(dir.path(), "t1"));
}

TEST(IssueFlow, CutsOnACharacterBoundary) {
  EXPECT_EQ(issue_run::cut(std::string(600, 'a'), 600), std::string(600, 'a'));
  // The limit leaves out the ellipsis: 601 bytes become 600 plus the mark, while exactly 600 stay
  // untouched.
  EXPECT_EQ(issue_run::cut(std::string(601, 'a'), 600), std::string(600, 'a') + "…");
  // The é takes two bytes in UTF-8, making 601 in all. Cutting at 600 would leave half of it, so
  // the cut moves back to 599.
  EXPECT_EQ(issue_run::cut(std::string(599, 'a') + "é", 600), std::string(599, 'a') + "…");
}

}  // namespace
}  // namespace quorb_issue_records_test
