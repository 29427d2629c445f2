// kb study as processes: a plan drafted from a snapshot and fixture tasks, pointed
// at a stand-in engine, frozen once and reported; and the arm totals of a report.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "kb_process.h"
#include "knowledge/bundle_fixtures.h"
#include "knowledge/study.h"
#include "pellumbrix/kbstudy.h"
#include "support/temp_dir.h"

namespace kbstudy_test {

namespace fs = std::filesystem;
namespace ks = knowledge::study;
using Json = nlohmann::ordered_json;
using kb_process::Ran;
using test_support::TempDir;

// Each test gets its own temporary folder holding one knowledge entry, an author key, three small
// tasks and a snapshot made by the command itself. Tests then call study() with command words and
// check the exit status, both output streams and the files left behind, so nothing passes between
// tests.
class KbStudy : public testing::Test {
 protected:
  // Has to stay the first member: the three paths below are initialised from it, and members are
  // built in the order they are declared.
  TempDir home;
  fs::path snapshot = home / "snapshot.json";
  fs::path tasks = home / "tasks";
  // Only a path at this point. SetUp leaves it absent because a draft refuses to replace an
  // existing plan.
  fs::path plan = home / "plan.json";

  // Builds the inputs in the order the command needs them: entry and key first, since
  // snapshot-create is given both. A fatal failure here makes GoogleTest skip the test body, so no
  // test runs against a half-made snapshot.
  void SetUp() override {
    home.write("entries/a.first.md", bundle_fixtures::entry_text("a.first"));
    home.write("author.key", bundle_fixtures::secret_hex(1) + "\n");
    // All three tasks have the same contents, so a later change to one file singles out one task
    // by name.
    for (const char* task : {"task-a", "task-b", "task-c"}) {
      home.write(fmt::format("tasks/{}/task.toml", task), "[verifier]\ntimeout_sec = 60\n");
      home.write(fmt::format("tasks/{}/instruction.md", task), "Do it.\n");
      home.write(fmt::format("tasks/{}/environment/Dockerfile", task), "FROM scratch\n");
    }
    const Ran created = kb({"snapshot-create", "a.first", "--package", "guides", "--snapshot-version", "1", "--license",
                            "MIT", "--output", snapshot.string(), "--dir", (home / "entries").string(), "--key-file",
                            (home / "author.key").string()});
    ASSERT_EQ(created.status, 0) << created.err;
  }

  // Runs one command to its end as a process of its own, with env as extra variables, and gives
  // back its status, output and error text. It is const because it changes files in the folder,
  // not the fixture's members.
  Ran kb(const std::vector<std::string>& words, std::vector<std::pair<std::string, std::string>> env = {}) const {
    return kb_process::run(home.path(), words, env);
  }
  // Takes the words by value because it puts "study" in front of them. An empty list therefore
  // becomes the single word "study", which is how the missing-command case is made.
  Ran study(std::vector<std::string> words, std::vector<std::pair<std::string, std::string>> env = {}) const {
    words.insert(words.begin(), "study");
    return kb(words, env);
  }

  // Points the plan's binary at a stand-in program, as a reviewer would before freezing.
  void point_binary_at_stand_in() const {
    // The script only has to be a file that can be executed and has a digest. DraftFreezeAndReport
    // never calls `run`, so its exit status is not looked at.
    const auto program = home.write("engine.sh", "#!/bin/sh\nexit 0\n");
    fs::permissions(program, fs::perms::owner_all);
    Json value = Json::parse(test_support::read_text(plan));
    value["binary"] = program.string();
    // Path and digest have to change together, and the digest is taken after the script is
    // written. Editing engine.sh later without updating the plan makes a freeze fail, which
    // DraftFreezeAndReport uses on purpose.
    value["binary_digest"] = *ks::file_digest(program);
    fs::remove(plan);
    home.write("plan.json", value.dump(2));
  }
};

// A wrong form prints the usage and names what is wrong as the last line; `help` as
// the one word after a command is its help.
TEST_F(KbStudy, UsageForEveryWrongForm) {
  // Errors carry the "knowledge study: " prefix on the usage and again on the last line. The help
  // output checked further down has no prefix.
  const std::string usage = fmt::format("knowledge study: {}\n", pellumbrix::kbstudy::usage());
  struct Case {
    std::vector<std::string> words;
    std::string last_line;
  };
  // The count in each message leaves out the command itself: "draft s t p" is 3 words, one short
  // because at least one task must follow the plan. The last row shows that `help` does not rescue
  // an unknown command.
  const std::vector<Case> cases = {
      {{}, "a command is missing: draft, freeze, run or report"},
      {{"draft", "s", "t", "p"}, "draft takes SNAPSHOT.json TASKS_DIR PLAN.json TASK [TASK ...], not 3 words"},
      {{"freeze", "a", "b", "c", "d"}, "freeze takes PLAN.json SNAPSHOT.json STUDY_DIR, not 4 words"},
      {{"run"}, "run takes STUDY_DIR, not 0 words"},
      {{"report", "a", "b"}, "report takes STUDY_DIR, not 2 words"},
      {{"other"}, "unknown command other"},
      {{"other", "help"}, "unknown command other"},
  };
  for (const Case& c : cases) {
    const Ran r = study(c.words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Compares the whole error text, so an extra line or a missing newline fails too.
    EXPECT_EQ(r.err, usage + "knowledge study: " + c.last_line + "\n") << testing::PrintToString(c.words);
  }
  // Asked-for help is a success: it goes to standard output with status 0, and standard error
  // stays empty.
  for (const char* command : {"draft", "freeze", "run", "report"}) {
    const Ran r = study({command, "help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out, std::string(pellumbrix::kbstudy::usage()) + "\n") << command;
    EXPECT_EQ(r.err, "") << command;
  }
  // The checks above compare against usage() itself and would follow any edit to it. This fixed
  // length makes a change to the text show up, so update it together with the usage.
  EXPECT_EQ(pellumbrix::kbstudy::usage().size(), 323u);
}

// One test walks the whole sequence because each command reads what the one before it wrote. The
// order of the steps matters: the edits to the sources come last, since they make every later
// freeze of this plan fail.
TEST_F(KbStudy, DraftFreezeAndReport) {
  // Three tasks in two arms, subject and baseline, give the 6 assignments. The $1.50 reservation
  // comes to $0.25 for each.
  const Ran drafted = study({"draft", snapshot.string(), tasks.string(), plan.string(), "task-a", "task-b", "task-c"},
                            {{"VANTELBY_DEFAULT_MODEL", " judge "}});
  ASSERT_EQ(drafted.status, 0) << drafted.err;
  EXPECT_EQ(drafted.out,
            "Drafted 6 assignments. Review task families, source exclusions, network, and the $1.50 nominal "
            "reservation before freezing.\n");
  const Json value = Json::parse(test_support::read_text(plan));
  EXPECT_EQ(value["max_total_usd"], 1.5);
  // The spaces around the model name survive: the variable's value is copied into the plan as it
  // stands, not trimmed.
  EXPECT_EQ(value["configuration"]["decision_model"], " judge ");
  EXPECT_TRUE(value["study"].get<std::string>().starts_with("study-"));
  // 6 characters of "study-" and 32 more. Only the length is checked, not the characters.
  EXPECT_EQ(value["study"].get<std::string>().size(), 38u);
  EXPECT_EQ(value["cases"][0]["partition"], "confirmation");
  // The plan stores the resolved path, so the expected value is resolved as well; a temporary
  // folder reached through a symbolic link would otherwise not match.
  EXPECT_EQ(value["tasks_root"], fs::canonical(tasks).string());

  // A plan is never replaced.
  const std::string before = test_support::read_text(plan);
  // Names one task instead of three, so a plan that was overwritten would differ from the text
  // saved above.
  const Ran again = study({"draft", snapshot.string(), tasks.string(), plan.string(), "task-a"});
  EXPECT_EQ(again.status, 2);
  const std::string refused = "knowledge study: can't write " + plan.string() + ": cannot install immutable bundle: ";
  // Only the beginning is compared. What follows the last colon is the underlying reason, which
  // this test leaves open and prints on failure.
  EXPECT_TRUE(again.err.starts_with(refused)) << again.err;
  EXPECT_EQ(test_support::read_text(plan), before);

  // The drafted binary is this build's engine; a stand-in takes its place for the test.
  point_binary_at_stand_in();
  const Ran frozen = study({"freeze", plan.string(), snapshot.string(), (home / "study").string()});
  ASSERT_EQ(frozen.status, 0) << frozen.err;
  // Opens the frozen study inside the test to learn its digest, then checks that the command
  // reported the same one.
  auto store = ks::Store::open(home / "study");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(frozen.out, fmt::format("Frozen 6 assignments under {}\n", store->plan_digest()));
  // Assigning an error destroys the Store held here, so this process no longer has the study open
  // when the next command opens the same folder.
  store = std::unexpected(knowledge::Error::invalid(""));

  const Ran reported = study({"report", (home / "study").string()});
  ASSERT_EQ(reported.status, 0) << reported.err;
  const Json report = Json::parse(reported.out);
  // No assignment has run yet, so the report can neither decide nor allow a promotion.
  EXPECT_EQ(report["verdict"], "inconclusive");
  EXPECT_EQ(report["promotion_eligible"], false);
  EXPECT_EQ(report["arms"]["subject"]["planned"], 3);
  // Null, not 0: without a graded attempt there is no fraction to put an interval around.
  EXPECT_EQ(report["arms"]["subject"]["graded_pass_fraction_wilson_95"], nullptr);
  // None of the 3 planned attempts has finished, so the final fraction may still be anything from
  // 0/3 to 3/3.
  EXPECT_EQ(report["arms"]["subject"]["completion_fraction_bounds"], Json::parse("[0.0, 1.0]"));
  EXPECT_EQ(report["arms"]["baseline"]["total_usd"], nullptr);
  EXPECT_EQ(report["partitions"]["development"]["subject"]["planned"], 0);
  // With nothing planned there is no denominator, so the bounds are null here and not the 0 to 1
  // of the waiting arm above.
  EXPECT_EQ(report["partitions"]["development"]["subject"]["completion_fraction_bounds"], nullptr);
  EXPECT_EQ(report["tasks"]["task-b"]["arms"]["baseline"]["planned"], 1);
  EXPECT_EQ(report["limitations"].size(), 6u);

  // Freezing again into the same folder is refused; changed sources are named.
  EXPECT_EQ(study({"freeze", plan.string(), snapshot.string(), (home / "study").string()}).status, 2);
  // The next freeze goes to a new folder, study2, so the refusal comes from the changed task and
  // not from a study already being there.
  home.write("tasks/task-b/instruction.md", "Do it differently.\n");
  const Ran changed = study({"freeze", plan.string(), snapshot.string(), (home / "study2").string()});
  EXPECT_EQ(changed.err, "knowledge study: task or environment sources changed: task-b\n");
  // task-b is still changed at this point, yet the error expected next names the executable: that
  // check comes before the one on task sources.
  home.write("engine.sh", "#!/bin/sh\nexit 1\n");
  const Ran rebuilt = study({"freeze", plan.string(), snapshot.string(), (home / "study2").string()});
  EXPECT_EQ(rebuilt.err, "knowledge study: executable changed before freeze\n");
}

// Every file the commands cannot read is named; `run` and `report` on a folder that
// holds no study write nothing into it.
TEST_F(KbStudy, ErrorsNameTheFileAndAFolderWithoutAStudyIsLeftAlone) {
  const fs::path missing = home / "missing";
  const fs::path empty = home / "empty";
  fs::create_directory(empty);
  const std::string gone = "No such file or directory (os error 2)";
  struct Case {
    std::vector<std::string> words;
    std::string file;  // named in the error
  };
  // A missing study folder is named itself, while an existing folder without a study is reported
  // by the plan.json it lacks. Each row has one thing missing, so the file named is not in doubt.
  const std::vector<Case> cases = {
      {{"draft", missing.string(), tasks.string(), plan.string(), "task-a"}, missing.string()},
      {{"draft", snapshot.string(), missing.string(), plan.string(), "task-a"}, missing.string()},
      {{"freeze", missing.string(), snapshot.string(), (home / "study").string()}, missing.string()},
      {{"run", missing.string()}, missing.string()},
      {{"report", missing.string()}, missing.string()},
      {{"run", empty.string()}, (empty / "plan.json").string()},
      {{"report", empty.string()}, (empty / "plan.json").string()},
  };
  for (const auto& c : cases) {
    const Ran r = study(c.words);
    // Adds the command words to any failure below it in this pass of the loop.
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, fmt::format("knowledge study: can't read {}: {}\n", c.file, gone));
    // Checked after each command, so a stray file is blamed on the command that wrote it.
    EXPECT_TRUE(fs::is_empty(empty));
  }
  // A failed draft leaves no plan behind and a failed freeze no study folder. The draft below
  // depends on the first, since it needs the plan's path to be free.
  EXPECT_FALSE(fs::exists(plan));
  EXPECT_FALSE(fs::exists(home / "study"));
  // A drafted plan whose snapshot has gone names the snapshot when frozen.
  ASSERT_EQ(study({"draft", snapshot.string(), tasks.string(), plan.string(), "task-a"}).status, 0);
  const Ran frozen = study({"freeze", plan.string(), missing.string(), (home / "study").string()});
  EXPECT_EQ(frozen.err, fmt::format("knowledge study: can't read {}: {}\n", missing.string(), gone));
}

// Calls arm_totals directly with rows built by hand, which reaches finished and partly unknown
// attempts without running an engine.
TEST(KbStudyReport, ArmTotalsCountWilsonAndCosts) {
  // Makes a finished attempt of 2 seconds with at least $0.50 spent. With costs_known false only
  // the embedding cost is left empty, which is enough to make that attempt's cost unknown.
  auto row = [](ks::Arm arm, std::optional<double> reward, bool costs_known) {
    ks::Row r;
    r.assignment.arm = arm;
    r.state = ks::State::Finished;
    ks::Finished f;
    f.reward = reward;
    f.known_cost_lower_bound_usd = 0.5;
    f.wall_seconds = 2;
    f.costs = {
        {"model_usd", 0.5}, {"orwick_usd", 0.0}, {"embedding_usd", costs_known ? std::optional(0.0) : std::nullopt}};
    r.finished = f;
    return r;
  };
  // An attempt that has not finished: it has an arm but no reward, costs or time.
  ks::Row waiting;
  waiting.assignment.arm = ks::Arm::Baseline;
  const std::vector<ks::Row> rows = {row(ks::Arm::Subject, 1.0, true), row(ks::Arm::Subject, 1.0, true),
                                     row(ks::Arm::Baseline, 0.999, false), waiting};
  std::vector<const ks::Row*> pointers;
  // The pointers refer into rows, which is complete and const by now, so no reallocation can leave
  // them dangling.
  for (const auto& r : rows) pointers.push_back(&r);
  const Json totals = pellumbrix::kbstudy::arm_totals(pointers);
  const Json& subject = totals["subject"];
  EXPECT_EQ(subject["passed"], 2);
  // With every attempt passed, the Wilson lower bound reduces to n / (n + z²). For 2 of 2 and z =
  // 1.96 that is 2 / 5.84, about 0.342; the upper bound is 1.
  const double lower = subject["graded_pass_fraction_wilson_95"][0];
  EXPECT_GT(lower, 0.34);
  EXPECT_LT(lower, 0.35);
  EXPECT_EQ(subject["graded_pass_fraction_wilson_95"][1], 1.0);
  // All costs are known, so the total is 0.5 + 0.5 and equals the lower bound.
  EXPECT_EQ(subject["total_usd"], 1.0);
  EXPECT_EQ(subject["known_cost_lower_bound_usd"], 1.0);
  const Json& baseline = totals["baseline"];
  EXPECT_EQ(baseline["planned"], 2);
  EXPECT_EQ(baseline["graded"], 1);
  // A reward of 0.999 is graded but does not pass; it is not rounded up to 1.
  EXPECT_EQ(baseline["passed"], 0);
  // Counts the finished row with an empty embedding cost and the waiting row. One unknown is
  // enough to turn total_usd into null.
  EXPECT_EQ(baseline["cost_unknown_attempts"], 2);
  EXPECT_EQ(baseline["total_usd"], nullptr);
  // Only the waiting row: the other has its 2 seconds even though its cost is unknown.
  EXPECT_EQ(baseline["wall_unknown_attempts"], 1);
  // Of 2 planned, 0 passed and 1 is still open, so the fraction ends between 0/2 and 1/2.
  EXPECT_EQ(baseline["completion_fraction_bounds"], Json::parse("[0.0, 0.5]"));
  // Json keeps keys in insertion order, so this pins baseline as the first arm although the rows
  // begin with subject.
  EXPECT_EQ(totals.begin().key(), "baseline");
}

}  // namespace kbstudy_test
