// Run intake: every run directory becomes a record, whatever its summary holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "knowledge/evidence/intake.h"
#include "nostr/contracts/json.h"
#include "support/temp_dir.h"
#include "xp_ledger/entry.h"

namespace evidence_intake_tests {

namespace fs = std::filesystem;
namespace intake = knowledge::evidence::intake;
using intake::IntakeStatus;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

// A well-formed digest: the prefix and 64 lower-case hex digits. The pin test below swaps in
// upper-case digits and expects the digest to be dropped, so the letter case matters here.
const std::string digest_a = "sha256:" + std::string(64, 'a');

// Goes through the real file system, so the size, file type and raw bytes of the summary take part
// in the result. The directory name matters too: its trailing number is split off from the task
// name.
intake::Run run_with(const TempDir& dir, const std::string& name, const std::string& summary) {
  dir.write(name + "/summary.json", summary);
  return intake::read_run(dir / name);
}

// Paths are made relative to the scanned directory so that expectations don't depend on where the
// temporary directory lies.
std::vector<std::string> sources(const std::vector<intake::Run>& runs, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& run : runs) out.push_back(fs::path(run.source).lexically_relative(base).string());
  return out;
}

// Six things can happen to a child of the runs directory here: a run without a summary, a full
// run, a plain file, a link, a FIFO, and no child at all.
TEST(EvidenceIntakeScan, EveryDirectoryIsARecordSortedByPathAndLinksAreNotFollowed) {
  TempDir dir;
  const fs::path runs = dir / "runs";
  fs::create_directories(runs / "a-10");
  fs::create_directories(runs / "a-2");
  dir.write("runs/a-2/summary.json", R"({"task":"a","model":"m","reward":1,"outcome":{"knowledge":[]}})");
  dir.write("runs/notes.txt", "not a run");
  fs::create_symlink(runs / "a-2", runs / "b-link");
  ASSERT_EQ(::mkfifo((runs / "fifo").c_str(), 0600), 0);

  const auto records = intake::scan(runs);
  // The order is that of the path text, not of the numbers: "a-10" comes before "a-2" because '1'
  // sorts before '2'. The plain file and the FIFO yield no record, while the link to a directory
  // still yields one.
  EXPECT_EQ(sources(records, runs), (std::vector<std::string>{"a-10", "a-2", "b-link"}));
  EXPECT_EQ(records[0].intake, IntakeStatus::Incomplete);
  EXPECT_EQ(records[0].problems, std::vector<std::string>{"summary_missing"});
  // With no summary to read, the task comes from the directory name "a-10" less its number, and
  // the model falls back to a fixed word.
  EXPECT_EQ(records[0].task, "a");
  EXPECT_EQ(records[0].model, "unknown");
  EXPECT_FALSE(records[0].summary_digest);
  EXPECT_EQ(records[1].intake, IntakeStatus::Complete);
  // The link points at a-2, which is Complete when read directly. Unreadable here therefore proves
  // that the link was not followed.
  EXPECT_EQ(records[2].intake, IntakeStatus::Unreadable);
  EXPECT_EQ(records[2].problems, std::vector<std::string>{"run_directory_symlink"});

  // An empty directory and an absent one must stay distinguishable: the first gives no records,
  // the second gives a single Unreadable record that carries the system's error.
  fs::create_directories(dir / "empty");
  EXPECT_TRUE(intake::scan(dir / "empty").empty());
  const auto missing = intake::scan(dir / "nowhere");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].intake, IntakeStatus::Unreadable);
  EXPECT_TRUE(missing[0].problems[0].starts_with("runs_directory: No such file or directory"))
      << missing[0].problems[0];
}

TEST(EvidenceIntakeRead, TheSummaryFileItselfDecidesTheStatus) {
  TempDir dir;
  // Builds valid JSON of exactly the size limit. The opening text is 19 characters and the closing
  // quote and brace take 2, so the padding is the limit less 21.
  const std::string fill_to_limit = [] {
    std::string text = R"({"task":"t","pad":")";
    text += std::string(intake::summary_limit - text.size() - 2, 'x');
    return text + "\"}";
  }();
  ASSERT_EQ(fill_to_limit.size(), intake::summary_limit);

  // The limit is inclusive. The status is Incomplete only because fields such as the model are
  // absent, and the task "t" comes from the summary, where the directory name would have given
  // "exact".
  const auto exact = run_with(dir, "exact-1", fill_to_limit);
  EXPECT_EQ(exact.intake, IntakeStatus::Incomplete);
  EXPECT_EQ(exact.task, "t");
  EXPECT_EQ(exact.summary_bytes->size(), intake::summary_limit);

  // One trailing space keeps the JSON valid, so size alone decides. A summary refused this way
  // leaves no digest behind.
  const auto over = run_with(dir, "over-1", fill_to_limit + " ");
  EXPECT_EQ(over.intake, IntakeStatus::Unreadable);
  EXPECT_EQ(over.problems, std::vector<std::string>{"summary must be a regular file of at most 16 MiB"});
  EXPECT_FALSE(over.summary_digest);

  // The link's target is a small regular file with valid JSON, yet the link is refused with the
  // same message as an oversized summary.
  fs::create_directories(dir / "linked-1");
  dir.write("real.json", "{}");
  fs::create_symlink(dir / "real.json", dir / "linked-1/summary.json");
  EXPECT_EQ(intake::read_run(dir / "linked-1").problems,
            std::vector<std::string>{"summary must be a regular file of at most 16 MiB"});

  // A plain blocking open of a FIFO for reading waits until a writer appears. None ever does here,
  // so such a reader would hang this test instead of failing it.
  fs::create_directories(dir / "fifo-1");
  ASSERT_EQ(::mkfifo((dir / "fifo-1/summary.json").c_str(), 0600), 0);
  EXPECT_EQ(intake::read_run(dir / "fifo-1").intake, IntakeStatus::Unreadable);

  // Malformed differs from Unreadable in what is kept: the bytes were read, so the record holds
  // them and their digest, with the three mark bytes included in both.
  const std::string bom = "\xEF\xBB\xBF{}";
  const auto marked = run_with(dir, "bom-1", bom);
  EXPECT_EQ(marked.intake, IntakeStatus::Malformed);
  EXPECT_EQ(marked.problems, std::vector<std::string>{"summary_json: malformed: leading byte order mark"});
  EXPECT_EQ(marked.summary_digest, xp_ledger::entry::digest(bom));
  EXPECT_EQ(marked.summary_bytes, bom);

  const auto trailing = run_with(dir, "trailing-1", "{} x");
  EXPECT_EQ(trailing.problems, std::vector<std::string>{"summary_json: malformed: trailing data"});
}

TEST(EvidenceIntakeRead, FieldsRewardsAndKnowledgePins) {
  TempDir dir;
  struct Case {
    std::string summary;
    IntakeStatus status;
    // Compared as a list, so both the order and repeats count: task, model, reward, then
    // knowledge.
    std::vector<std::string> problems;
    // Empty means the reward is unknown, which is not the same as a reward of 0.
    std::optional<double> reward;
    bool knowledge_complete;
  };
  // A reward counts when it is a number from 0 to 1: 1.5, -0.1 and the string "1" all become
  // unknown. An empty knowledge list is a known membership of nothing, while an absent list leaves
  // membership unknown. In the last row the object without an id and the bare 3 each add one
  // problem. New rows go at the end, because the position names the directory that is read again
  // below.
  const std::vector<Case> cases = {
      {R"({"task":"t","model":"m","reward":1,"outcome":{"knowledge":[]}})", IntakeStatus::Complete, {}, 1.0, true},
      {R"({"task":"t","model":"m","reward":-0,"outcome":{"knowledge":[]}})", IntakeStatus::Complete, {}, 0.0, true},
      {R"({"task":"t","model":"m","reward":1.5,"outcome":{"knowledge":[]}})",
       IntakeStatus::Incomplete,
       {"reward_unknown"},
       std::nullopt,
       true},
      {R"({"task":"t","model":"m","reward":-0.1,"outcome":{}})",
       IntakeStatus::Incomplete,
       {"reward_unknown", "knowledge_membership_unknown"},
       std::nullopt,
       false},
      {R"({"task":"","reward":"1"})",
       IntakeStatus::Incomplete,
       {"task_missing", "model_missing", "reward_unknown", "knowledge_membership_unknown"},
       std::nullopt,
       false},
      {R"({"task":"t","model":"m","reward":0.5,"outcome":{"knowledge":[{"id":"a"},{"version":2},3,{"id":"b"}]}})",
       IntakeStatus::Incomplete,
       {"knowledge_id_missing", "knowledge_id_missing"},
       0.5,
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto run = run_with(dir, "case-" + std::to_string(i), cases[i].summary);
    EXPECT_EQ(run.intake, cases[i].status) << cases[i].summary;
    EXPECT_EQ(run.problems, cases[i].problems) << cases[i].summary;
    EXPECT_EQ(run.reward, cases[i].reward) << cases[i].summary;
    EXPECT_EQ(run.knowledge_complete, cases[i].knowledge_complete) << cases[i].summary;
  }
  // Rereads the last row by its index. Bad list members don't discard their neighbours: "a" and
  // "b" are both kept although membership is incomplete.
  const auto partial = intake::read_run(dir / "case-5");
  EXPECT_EQ(partial.used, (std::vector<std::string>{"a", "b"}));

  // Each pin field is judged by itself. Version 0, the upper-case digest and the floating-point
  // version 2.0 are dropped, while 4294967295, the largest 32-bit value, is kept. Losing a version
  // or digest leaves the membership complete, since the ids are all present.
  const auto pins = run_with(dir, "pins-1",
                             R"({"outcome":{"knowledge":[{"id":"x.y","version":0,"digest":"sha256:)" +
                                 std::string(64, 'A') + R"("},{"id":"z","version":4294967295,"digest":")" + digest_a +
                                 R"("},{"id":"w","version":2.0}]}})");
  ASSERT_EQ(pins.knowledge.size(), 3u);
  EXPECT_EQ(pins.knowledge[0], (intake::EntryPin{"x.y", std::nullopt, std::nullopt}));
  EXPECT_EQ(pins.knowledge[1], (intake::EntryPin{"z", 4294967295u, digest_a}));
  EXPECT_EQ(pins.knowledge[2], (intake::EntryPin{"w", std::nullopt, std::nullopt}));
  EXPECT_TRUE(pins.knowledge_complete);
}

TEST(EvidenceIntakeRead, TheDirectoryNameGivesTaskAndStart) {
  struct Case {
    std::string name, task;
    std::uint64_t started;
  };
  // The 13-digit stamp is in milliseconds and is cut to seconds: 1736500000123 becomes 1736500000.
  // A suffix must be digits only, so "v2" stays part of the task. Twenty nines don't fit in 64
  // bits, so the start becomes 0, though the suffix is still removed from the task.
  for (const Case& c : std::vector<Case>{{"fix-the-build-1736500000123", "fix-the-build", 1736500000},
                                         {"fix-1736500000", "fix", 1736500000},
                                         {"scratch", "scratch", 0},
                                         {"fix-v2", "fix-v2", 0},
                                         {"x-99999999999999999999", "x", 0}}) {
    // These directories are not created: the task and the start come from the path alone.
    const auto run = intake::Run::missing(fs::path("/runs") / c.name, IntakeStatus::Incomplete, "summary_missing");
    EXPECT_EQ(run.task, c.task) << c.name;
    EXPECT_EQ(run.started, c.started) << c.name;
    EXPECT_EQ(run.name, c.name);
  }
}

TEST(EvidenceIntakeCost, KnownPartsLowerBoundAndFlags) {
  struct Case {
    std::string summary;
    // What is certainly spent, reported even when the total can't be.
    double lower;
    // In these rows a total exists exactly when the list of missing parts is empty.
    std::optional<double> total;
    std::vector<std::string> missing;
  };
  // The three usual parts are required by default. A larger known_usd raises the lower bound, as
  // 0.55 does over 0.40, while a smaller one is flagged and 0.40 stands. An extra part is added on
  // top: 0.5 + 0.25 + 0.25 is 1.0, and gpu makes it 3.0 without known_usd 1.0 being flagged. Two
  // parts of 1e308 exceed the largest double, so the bound stops at that value. Names come sorted,
  // except that the overflow flag follows them.
  const std::vector<Case> cases = {
      {"null", 0.0, std::nullopt, {"embedding_usd", "model_usd", "orwick_usd"}},
      {R"({"outcome":{"model_usd":0.5,"orwick_usd":0.25,"embedding_usd":0.25}})", 1.0, 1.0, {}},
      {R"({"outcome":{"model_usd":0.5,"orwick_usd":0.25,"embedding_usd":0.25,"known_usd":1.0,"gpu":2},
          "required_cost_components":["gpu"]})",
       3.0,
       3.0,
       {}},
      {R"({"outcome":{"model_usd":0.40,"known_usd":0.55}})", 0.55, std::nullopt, {"embedding_usd", "orwick_usd"}},
      {R"({"outcome":{"model_usd":0.40,"known_usd":0.3}})",
       0.40,
       std::nullopt,
       {"embedding_usd", "invalid_known_cost_lower_bound", "orwick_usd"}},
      {R"({"outcome":{"model_usd":1,"orwick_usd":0,"embedding_usd":0,"cost_unknown":[]}})", 1.0, 1.0, {}},
      {R"({"outcome":{"model_usd":1,"orwick_usd":0,"embedding_usd":0,"cost_unknown":null}})",
       1.0,
       std::nullopt,
       {"producer_cost_unknown"}},
      {R"({"outcome":{"model_usd":1,"orwick_usd":0,"embedding_usd":0},"required_cost_components":[]})",
       1.0,
       std::nullopt,
       {"invalid_required_cost_components"}},
      {R"({"outcome":{"model_usd":1,"orwick_usd":0,"embedding_usd":0},"required_cost_components":["gpu"]})",
       1.0,
       std::nullopt,
       {"gpu"}},
      {R"({"outcome":{"model_usd":1e308,"orwick_usd":1e308,"embedding_usd":-1}})",
       1.7976931348623157e308,
       std::nullopt,
       {"embedding_usd", "cost_sum_overflow"}},
  };
  for (const auto& c : cases) {
    const auto summary = nostr::contracts::json::parse_strict(c.summary);
    ASSERT_TRUE(summary) << c.summary;
    const auto cost = intake::Cost::read(*summary);
    EXPECT_DOUBLE_EQ(cost.known_lower_bound_usd, c.lower) << c.summary;
    // Presence is compared first, so the value check below can skip rows where either side is
    // empty without hiding a difference.
    EXPECT_EQ(cost.total_usd.has_value(), c.total.has_value()) << c.summary;
    if (cost.total_usd && c.total) EXPECT_DOUBLE_EQ(*cost.total_usd, *c.total) << c.summary;
    EXPECT_EQ(cost.missing, c.missing) << c.summary;
  }
}

// Starts from a complete identity and applies changes to top-level fields. Null removes a field,
// so null itself can't be tested as a value.
Json identity_of(Json changes) {
  Json identity = {{"schema", "velquarine.kb-evidence-identity.v1"},
                   {"harness_digest", digest_a},
                   {"configuration_digest", digest_a},
                   {"environment_digest", digest_a},
                   {"workload_digest", digest_a},
                   {"context_digest", digest_a},
                   {"model", "m"},
                   {"effort", "high"},
                   {"partition", "p"},
                   {"group", "g"},
                   {"budget", {{"steps", 10}, {"tokens", 1000}, {"seconds", 60}, {"usd", 1.5}}}};
  for (auto& [key, value] : changes.items()) {
    if (value.is_null()) identity.erase(key);
    else identity[key] = value;
  }
  return identity;
}

TEST(EvidenceIntakeIdentity, ChecksFormAndConsistencyAndDigestsWithoutAssignment) {
  const Json base = {{"model", "m"}, {"effort", "high"}};
  // The summary is taken by value, so adding the identity leaves the shared base unchanged for the
  // next case.
  const auto read = [&](const Json& identity, Json summary) {
    summary["evidence_identity"] = identity;
    return intake::Identity::read(summary);
  };
  const auto plain = read(identity_of(Json::object()), base);
  EXPECT_TRUE(plain.missing.empty());
  ASSERT_TRUE(plain.comparison_digest);
  EXPECT_EQ(plain.study_kind, intake::StudyKind::Observational);

  // An assignment changes the kind of study but not the comparison digest, so runs that differ
  // only in their arm still compare as alike. The recorded form keeps the assignment.
  const auto assigned = read(identity_of({{"assignment", {{"arm", 1}}}}), base);
  EXPECT_EQ(assigned.study_kind, intake::StudyKind::ProspectiveUnverified);
  EXPECT_EQ(assigned.comparison_digest, plain.comparison_digest);
  EXPECT_EQ((*assigned.recorded)["assignment"]["arm"], 1);

  struct Case {
    Json changes;
    Json summary;
    std::vector<std::string> missing;
  };
  // Form faults and disagreements with the summary are reported separately. Removing the model
  // gives both, because an absent model can't match "m" either. The budget row lacks usd, which is
  // reported under the budget as a whole.
  const std::vector<Case> cases = {
      {{{"model", "other"}}, base, {"model_mismatch"}},
      {{{"model", nullptr}}, base, {"model", "model_mismatch"}},
      {Json::object(), {{"model", "m"}, {"effort", "low"}}, {"effort_mismatch"}},
      {{{"schema", "v2"}, {"context_digest", "sha256:ABC"}}, base, {"schema", "context_digest"}},
      {{{"budget", {{"steps", 1}, {"tokens", 1}, {"seconds", 1}}}}, base, {"budget"}},
  };
  for (const auto& c : cases) {
    const auto identity = read(identity_of(c.changes), c.summary);
    EXPECT_EQ(identity.missing, c.missing) << c.changes.dump();
    // One fault is enough to withhold the digest.
    EXPECT_FALSE(identity.comparison_digest) << c.changes.dump();
  }
  const auto absent = intake::Identity::read(Json(nullptr));
  EXPECT_EQ(absent.missing, std::vector<std::string>{"evidence_identity"});
  // An identity that isn't an object is reported just like an absent one, but its value is still
  // recorded.
  const auto scalar = read(Json(5), base);
  EXPECT_EQ(scalar.missing, std::vector<std::string>{"evidence_identity"});
  EXPECT_EQ(*scalar.recorded, 5);
}

TEST(EvidenceIntakeJson, TheRecordsJsonFormKeepsFieldOrder) {
  const auto run = intake::Run::missing("/runs/a-1", IntakeStatus::Incomplete, "summary_missing");
  std::vector<std::string> keys;
  // Held in a local because items() only refers to the value it is called on.
  const Json json = run.to_json();
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "source", "task", "model", "reward", "cost", "used", "knowledge",
                                            "knowledge_complete", "started", "intake", "problems", "identity",
                                            "summary_digest"}));
  // The exact text pins what a parsed comparison could miss: key order, null for unknown parts,
  // and 0.0 written as a floating-point number.
  EXPECT_EQ(run.to_json()["cost"].dump(),
            R"({"components":{"embedding_usd":null,"model_usd":null,"orwick_usd":null},"known_lower_bound_usd":0.0,)"
            R"("total_usd":null,"missing":["embedding_usd","model_usd","orwick_usd"]})");
}

}  // namespace evidence_intake_tests
