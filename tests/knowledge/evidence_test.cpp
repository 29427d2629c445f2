// Paired screening of an entry, its report document and artifacts, the evidence
// store with its faults, and transfer evidence for synced entries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bundle_fixtures.h"
#include "knowledge/evidence.h"
#include "knowledge/remote.h"
#include "knowledge/transfer.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "support/temp_dir.h"
#include "xp_ledger/xp_ledger.h"

namespace evidence_tests {

namespace fs = std::filesystem;
namespace evidence = knowledge::evidence;
namespace transfer = knowledge::transfer;
using EvRun = knowledge::evidence::Run;
using evidence::Side;
using Json = nlohmann::ordered_json;
using test_support::TempDir;

// The id, version and digest match the defaults of RunSpec, so a run that shows the entry counts
// as showing exactly this version unless a test says otherwise. The default source "reference"
// excludes no task.
xp_ledger::entry::Entry entry_of(std::vector<std::string> written_from = {"reference"}) {
  xp_ledger::entry::Entry entry;
  entry.id = "tool.example";
  entry.version = 2;
  entry.digest = "sha256:" + std::string(64, 'e');
  entry.provenance.written_from = std::move(written_from);
  return entry;
}

// The defaults describe a passing run of known cost that didn't show the entry, which makes it a
// baseline run. Tests name only the fields in which they differ.
struct RunSpec {
  std::string task = "t";
  std::string model = "m";
  std::optional<double> reward = 1.0;
  std::optional<double> cost = 1.0;
  // Puts the run on the subject side. The digest and version below have an effect only when this
  // is set.
  bool shows = false;
  bool complete = true;
  std::optional<std::string> digest = "sha256:" + std::string(64, 'e');
  std::optional<std::uint32_t> version = 2;
  std::uint64_t started = 100;
};

EvRun run_of(const RunSpec& spec) {
  // Begins with a record that has no summary, then fills in the measured fields. The problem list
  // is cleared because this way of building a record takes a problem text, here an empty one.
  EvRun run = EvRun::missing("/runs/" + spec.task + "-1", evidence::intake::IntakeStatus::Complete, "");
  run.problems.clear();
  run.task = spec.task;
  run.model = spec.model;
  run.reward = spec.reward;
  run.cost.total_usd = spec.cost;
  // A run of unknown cost still gets a lower bound of 0.25, so a test can tell a missing total
  // from missing cost data altogether.
  run.cost.known_lower_bound_usd = spec.cost.value_or(0.25);
  run.knowledge_complete = spec.complete;
  run.started = spec.started;
  if (spec.shows) {
    run.used.push_back("tool.example");
    run.knowledge.push_back({"tool.example", spec.version, spec.digest});
  }
  return run;
}

// Meant for specs that share one task and so form one pair.
Side side_of(std::vector<RunSpec> specs) {
  std::vector<EvRun> runs;
  for (const auto& spec : specs) runs.push_back(run_of(spec));
  const auto measured = evidence::measure(entry_of(), runs);
  EXPECT_EQ(measured.pairs.size(), 1u);
  // A failed EXPECT doesn't stop the function, so the empty case is handled before the first pair
  // is indexed.
  return measured.pairs.empty() ? Side::Inconclusive : measured.pairs[0].side;
}

TEST(EvidenceMeasure, TheSideOfAPairFollowsPassRatesThenMeanCosts) {
  struct Case {
    std::string name;
    double cost_with, cost_without;
    double pass_with = 1.0, pass_without = 1.0;
    Side side;
  };
  // A cost difference must be more than a tenth: 0.89 against 1.00 favors the entry, 0.90 is still
  // even, and 1.11 opposes it. Costs count only when the pass rates are equal and above zero. With
  // no passes, 0.10 against 9.00 is even, and with more passes 9.00 against 1.00 still favors.
  for (const Case& c : std::vector<Case>{
           {"equal costs", 1.00, 1.00, 1.0, 1.0, Side::Even},
           {"cheaper by more than a tenth", 0.89, 1.00, 1.0, 1.0, Side::Favors},
           {"cheaper by exactly a tenth", 0.90, 1.00, 1.0, 1.0, Side::Even},
           {"dearer by more than a tenth", 1.11, 1.00, 1.0, 1.0, Side::Opposes},
           {"both never pass", 0.10, 9.00, 0.0, 0.0, Side::Even},
           {"passes more", 9.00, 1.00, 1.0, 0.0, Side::Favors},
           {"0.999 is no pass", 1.00, 1.00, 0.999, 1.0, Side::Opposes},
       }) {
    // Pass rates of 1/2 on each side when both arms pass: one pass and one failure each.
    std::vector<RunSpec> specs = {
        {.reward = c.pass_with, .cost = c.cost_with, .shows = true},
        {.reward = c.pass_without, .cost = c.cost_without},
    };
    // The added failures cost as much as the passes on their side, so the mean costs stay as given
    // in the table. The never-passing row is left alone, since its rates are already equal at
    // zero.
    if (c.pass_with == c.pass_without && c.pass_with > 0) {
      specs.push_back({.reward = 0.0, .cost = c.cost_with, .shows = true});
      specs.push_back({.reward = 0.0, .cost = c.cost_without});
    }
    EXPECT_EQ(side_of(specs), c.side) << c.name;
  }
  // A single run of unknown reward makes the pair inconclusive, even beside another baseline run
  // that passed.
  EXPECT_EQ(side_of({{.shows = true}, {.reward = std::nullopt}, {}}), Side::Inconclusive);
  // With equal pass rates the decision rests on costs, and a lower bound can't stand in for the
  // missing total.
  EXPECT_EQ(side_of({{.cost = std::nullopt, .shows = true}, {}}), Side::Inconclusive);
}

TEST(EvidenceMeasure, ExclusionsMembershipAndPinsAreCountedNotPaired) {
  // The counters below account for these eight runs: 2 excluded with known membership, 1 of
  // unknown membership, 2 with a changed entry, 2 showing the entry and 1 baseline. The positions
  // matter, because the partitions and arms are later compared in this order.
  std::vector<EvRun> runs = {
      run_of({.task = "src", .shows = true}),                               // excluded, with
      run_of({.task = "src"}),                                              // excluded, without
      run_of({.task = "src", .complete = false}),                           // unknown membership first
      run_of({.shows = true, .digest = "sha256:" + std::string(64, 'f')}),  // changed digest
      run_of({.shows = true, .version = 3}),                                // changed version
      run_of({.shows = true, .digest = std::nullopt}),                      // unpinned, still counted
      run_of({}),
      run_of({.task = "lonely", .shows = true}),  // one side only
  };
  // This is the only baseline run for "t". The pair found below shows that an intake fault is
  // counted without removing the run from pairing.
  runs[6].intake = evidence::intake::IntakeStatus::Incomplete;
  // A source that carries a run number excludes both its bare task name and its full name, so
  // "src-1736500000000" also catches the runs whose task is "src".
  const auto m = evidence::measure(entry_of({"reference", "src-1736500000000"}), runs);
  EXPECT_EQ(m.excluded, (std::vector<std::string>{"src", "src-1736500000000"}));
  EXPECT_EQ(m.intake_records, 8u);
  EXPECT_EQ(m.intake_faults, 1u);
  // run_of sets no identity, and all eight runs count as noncomparable, including the two that are
  // paired.
  EXPECT_EQ(m.noncomparable_runs, 8u);
  EXPECT_EQ(m.unknown_membership, 1u);
  EXPECT_EQ(m.excluded_with, 1u);
  EXPECT_EQ(m.excluded_without, 1u);
  EXPECT_EQ(m.changed_entry_runs, 2u);
  EXPECT_EQ(m.unpinned_entry_runs, 1u);
  // The unpinned run and the lonely one. Having no digest adds to its own counter but doesn't take
  // the run out of the subject side.
  EXPECT_EQ(m.runs_with, 2u);
  ASSERT_EQ(m.pairs.size(), 1u);
  EXPECT_EQ(m.pairs[0].task, "t");
  EXPECT_EQ(m.verdict, evidence::Verdict::Inconclusive);

  const auto report = evidence::report_about(m, "entry text", "local", runs, evidence::Evaluator::local());
  std::vector<std::string> partitions, arms;
  // The document holds only a digest for the run list. The list itself is an artifact stored under
  // that digest, with one item per run in input order.
  const auto& intake = Json::parse(report.artifacts.at((*report.document)["runs"]["digest"].get<std::string>()));
  for (const auto& run : intake) {
    partitions.push_back(run["partition"]);
    arms.push_back(run["arm"].is_null() ? "null" : run["arm"].get<std::string>());
  }
  // The third run was counted under unknown membership, yet its partition is source_excluded: here
  // the source rule decides. Its arm is null because nobody knows whether it showed the entry.
  EXPECT_EQ(partitions, (std::vector<std::string>{"source_excluded", "source_excluded", "source_excluded",
                                                  "different_entry_version", "different_entry_version",
                                                  "paired_screening", "paired_screening", "unpaired"}));
  EXPECT_EQ(arms, (std::vector<std::string>{"subject", "baseline", "null", "subject", "subject", "subject", "baseline",
                                            "subject"}));
  EXPECT_EQ((*report.document)["coverage"]["subject"]["excluded"], 1);
}

// Covers the divisions by zero: a rate over no runs must be null, whereas sums and counts are
// plain zeros.
TEST(EvidenceReport, WithoutRunsEverythingIsZeroOrNull) {
  const auto m = evidence::measure(entry_of(), {});
  const auto report = evidence::report_about(m, "text", "local", {}, evidence::Evaluator::local());
  const Json& doc = *report.document;
  EXPECT_EQ(doc["verdict"], "inconclusive");
  EXPECT_EQ(doc["started_at"], 0);
  EXPECT_EQ(doc["ended_at"], 0);
  // Without an event the definition has two fields. The dot in the entry id becomes an underscore
  // in the definition id.
  EXPECT_EQ(doc["subject"]["definition"].size(), 2u);
  EXPECT_EQ(doc["subject"]["definition"]["id"], "local:kb/tool_example");
  EXPECT_TRUE(doc["meta"]["kb"]["pass_rate_uncertainty"]["subject"].is_null());
  // Searching the compact text checks key order and the written form, telling null from 0.0 in a
  // way that reading single fields would not.
  const std::string measurements = platform::json::compact(doc["measurements"]);
  EXPECT_NE(measurements.find(R"({"arm":"subject","metric":"pass_rate","value":null,"denominator":0,)"),
            std::string::npos);
  EXPECT_NE(measurements.find(R"("metric":"known_lower_bound_usd","value":0.0,)"), std::string::npos);
  EXPECT_NE(measurements.find(R"("metric":"favoring_tasks","value":0.0,"denominator":0,)"), std::string::npos);
  // Every reference in the document points at an artifact holding its bytes.
  for (const auto& [digest, bytes] : report.artifacts) EXPECT_EQ(xp_ledger::entry::digest(bytes), digest);
  // Follows two references: the document names the suite by digest, and the suite names its
  // metrics by digest. Both must resolve among the report's own artifacts.
  const auto metrics = Json::parse(report.artifacts.at(
      Json::parse(report.artifacts.at(doc["suite"]["digest"].get<std::string>()))["metrics"]["digest"]));
  // Metric names use underscores in the measurements, but hyphens in the aggregation id.
  EXPECT_EQ(metrics[2]["aggregation"]["id"], "local:kb/known-lower-bound-usd");
}

TEST(EvidenceReport, OnePairGivesWilsonIntervalsAndIsDeterministic) {
  // The later run comes first, so the start and end times checked below must come from the
  // smallest and largest start, not from the positions.
  std::vector<EvRun> runs = {run_of({.shows = true, .started = 300}), run_of({.reward = 0.0, .started = 200})};
  // Only a run that has bytes can contribute its summary as an artifact. The digest is computed
  // from those bytes because it is the key they are looked up by.
  runs[0].summary_bytes = R"({"x":1})";
  runs[0].summary_digest = xp_ledger::entry::digest(*runs[0].summary_bytes);
  const auto m = evidence::measure(entry_of(), runs);
  const Json event = {{"id", "abc"}, {"pubkey", "def"}, {"kind", 3190}};
  // Two calls with the same input must agree in both the document and the artifacts. References
  // are digests of bytes, so a clock reading or a changing order inside them would alter the
  // references as well.
  const auto a = evidence::report_about(m, "text", "someone", runs, evidence::Evaluator::local(), &event);
  const auto b = evidence::report_about(m, "text", "someone", runs, evidence::Evaluator::local(), &event);
  EXPECT_EQ(platform::json::compact(*a.document), platform::json::compact(*b.document));
  EXPECT_EQ(a.artifacts, b.artifacts);
  const Json& doc = *a.document;
  EXPECT_EQ(doc["subject"]["definition"]["id"], "someone:kb/tool_example");
  EXPECT_EQ(doc["subject"]["definition"]["event"], event);
  EXPECT_EQ(doc["started_at"], 200);
  EXPECT_EQ(doc["ended_at"], 300);
  const Json& uncertainty = doc["meta"]["kb"]["pass_rate_uncertainty"];
  // For one run and z = 1.96, z squared is about 3.84. One pass out of one gives a lower end of 1
  // / 4.84 = 0.2065, and no pass out of one gives an upper end of 3.84 / 4.84 = 0.7935.
  EXPECT_NEAR(uncertainty["subject"][0].get<double>(), 0.2065, 0.0001);
  // The outer ends are compared exactly: rounding must not leave them a little off 1.0 or 0.0.
  EXPECT_EQ(uncertainty["subject"][1].get<double>(), 1.0);
  EXPECT_EQ(uncertainty["baseline"][0].get<double>(), 0.0);
  EXPECT_NEAR(uncertainty["baseline"][1].get<double>(), 0.7935, 0.0001);
  EXPECT_EQ(a.artifacts.at(*runs[0].summary_digest), R"({"x":1})");
  const auto suite = Json::parse(a.artifacts.at(doc["suite"]["digest"].get<std::string>()));
  // The caller's "someone" prefixes only the entry's definition, while the suite keeps the local
  // prefix.
  EXPECT_EQ(suite["id"], "local:kb/pellumbrix-runs");
  EXPECT_EQ(platform::json::compact(doc["meta"]["kb"]["pairs"][0]["with"]),
            R"({"runs":1,"passes":1,"known_lower_bound_usd":1.0,"complete_cost_usd":1.0,"cost_known_runs":1,)"
            R"("cost_unknown_runs":0,"cost_overflow":false,"unknown":0,"usd":1.0})");
  // A changed entry text changes the definition and so the lock.
  const auto c = evidence::report_about(m, "text 2", "someone", runs, evidence::Evaluator::local(), &event);
  EXPECT_NE((*c.document)["subject"]["lock"]["digest"], doc["subject"]["lock"]["digest"]);
}

// The same value gives the same bytes and digest, hence one stored artifact. Keys keep their
// insertion order, so the same fields in another order are different bytes and make a second
// artifact.
TEST(EvidencePut, PinsCompactBytesOnce) {
  evidence::Artifacts artifacts;
  const Json value = {{"b", "é"}, {"a", 1}};
  const Json first = evidence::put(artifacts, "s", value);
  EXPECT_EQ(evidence::put(artifacts, "s", value), first);
  EXPECT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(first["size"], 16);  // {"b":"é","a":1} is 15 characters, 16 bytes
  evidence::put(artifacts, "s", Json{{"a", 1}, {"b", "é"}});
  EXPECT_EQ(artifacts.size(), 2u);
}

// Directory iteration has no fixed order, so the names are sorted. The error code turns a
// directory that doesn't exist into an empty list, which the tests use to check that nothing was
// created.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EvidenceStore, ReportsAreReplacedWithTheirPredecessorsKeptInHistory) {
  // The nested directories don't exist yet, so the first write has to create them. It makes no
  // history directory, as there is no predecessor to keep.
  TempDir dir;
  const fs::path path = dir / "store/deep/tool.example.v2.json";
  // The result of a write is the exact text stored: two-space indentation and no final newline.
  const auto first = evidence::write(path, Json{{"verdict", "inconclusive"}, {"n", 1}}, {});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "{\n  \"verdict\": \"inconclusive\",\n  \"n\": 1\n}");
  EXPECT_EQ(names_in(dir / "store/deep"), (std::vector<std::string>{"artifacts", "tool.example.v2.json"}));
  ASSERT_TRUE(
      evidence::write(path, Json{{"verdict", "inconclusive"}, {"n", 1}}, evidence::Artifacts{{"plain", "xyz"}}));
  // History files are named by the digest of their content. Dropping 7 characters removes the
  // "sha256:" prefix, and an artifact key without that prefix, such as "plain", is used whole.
  const std::string first_name = xp_ledger::entry::digest(*first).substr(7) + ".json";
  EXPECT_EQ(names_in(dir / "store/deep/history"), std::vector<std::string>{first_name});
  EXPECT_EQ(test_support::read_text(dir / "store/deep/history" / first_name), *first);
  EXPECT_EQ(test_support::read_text(dir / "store/deep/artifacts/plain.json"), "xyz");
  ASSERT_TRUE(evidence::write(path, Json{{"verdict", "pass"}}, {}));
  EXPECT_EQ(names_in(dir / "store/deep/history").size(), 1u);  // the second report had the first's bytes
  // The predecessor is now the "pass" report, whose bytes are new to the history, so a second file
  // appears.
  ASSERT_TRUE(evidence::write(path, Json{{"verdict", "fail"}}, {}));
  EXPECT_EQ(names_in(dir / "store/deep/history").size(), 2u);

  // A bare file name gives no directory in which to place the artifacts and history, and is
  // refused before any disk error can arise.
  const auto bare = evidence::write("bare.json", Json::object(), {});
  EXPECT_EQ(bare.error().kind(), knowledge::Error::Kind::Refused);
  EXPECT_EQ(bare.error().message(), "the report path has no directory");

  const auto recorded = evidence::recorded(path);
  ASSERT_TRUE(recorded) << recorded.error();
  // Returns the verdict together with the digest of the file's bytes, which ties the verdict to
  // one exact report.
  EXPECT_EQ(recorded->first, evidence::Verdict::Fail);
  EXPECT_EQ(recorded->second, xp_ledger::entry::digest(test_support::read_text(path)));
  // Verdict words are matched by exact case, so "Pass" counts as no verdict. Broken JSON is
  // reported differently, with the path followed by the parser's message.
  dir.write("capital.json", R"({"verdict":"Pass"})");
  dir.write("broken.json", R"({"verdict":)");
  EXPECT_EQ(evidence::recorded(dir / "capital.json").error(), (dir / "capital.json").string() + " has no verdict");
  EXPECT_TRUE(evidence::recorded(dir / "broken.json").error().starts_with((dir / "broken.json").string() + ": "));
  EXPECT_EQ(evidence::recorded(dir / "none.json").error(),
            "no evidence recorded at " + (dir / "none.json").string() + "; run kb evidence first");
}

// A disk that fails the n-th write with ENOSPC.
class EvidenceFullDisk final : public platform::files::Writer {
 public:
  explicit EvidenceFullDisk(int fail_at) : fail_at_(fail_at) {}
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    // The count rises on failing calls too, so only the chosen write fails and later ones reach
    // the system. Nothing is written before the error is returned.
    if (++writes_ == fail_at_) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    return platform::files::system_writer().write(fd, bytes);
  }
  // Passed straight through, so a failure in these tests can only come from a write.
  platform::files::Result sync(int fd) override { return platform::files::system_writer().sync(fd); }

 private:
  int writes_ = 0;
  int fail_at_;
};

TEST(EvidenceStore, AFullDiskNeverLeavesATornReportOrArtifact) {
  const std::string full = "No space left on device (os error 28)";
  struct Case {
    std::string name;
    // Counts calls, not files. The numbers in the table hold because the artifact and the previous
    // report each take a single write call.
    int fail_at;
    std::string message;
  };
  // Writes in order: the artifact, the previous report into history, the new report.
  for (const Case& c : std::vector<Case>{{"artifact", 1, "can't write: " + full},
                                         {"history", 2, "can't retain previous report: " + full},
                                         {"report", 3, "can't write {path}: " + full}}) {
    // A fresh directory for each case, so files left by one failure can't satisfy the checks of
    // the next.
    TempDir dir;
    const fs::path path = dir / "e.v1.json";
    const std::string old = "{\n  \"verdict\": \"inconclusive\"\n}";
    dir.write("e.v1.json", old);
    const Json report = {{"verdict", "inconclusive"}, {"big", std::string(100'000, 'x')}};
    EvidenceFullDisk disk(c.fail_at);
    const auto written = evidence::write(path, report, {{"sha256:" + std::string(64, 'a'), "artifact bytes"}}, &disk);
    ASSERT_FALSE(written) << c.name;
    std::string message = c.message;
    // The report path is known only once the temporary directory exists, so it is filled into the
    // expected message here.
    if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, path.string());
    EXPECT_EQ(written.error().kind(), knowledge::Error::Kind::Io) << c.name;
    EXPECT_EQ(written.error().message(), message) << c.name;
    // Whichever write fails, the old report must still be readable in full under its name.
    EXPECT_EQ(test_support::read_text(path), old) << c.name;
    // Comparing the full listing also catches temporary files left behind. An artifact finished
    // before the failure stays, and only a failure of the first write leaves the directory without
    // one.
    EXPECT_EQ(names_in(dir / "artifacts"),
              c.fail_at == 1 ? std::vector<std::string>{} : std::vector<std::string>{std::string(64, 'a') + ".json"})
        << c.name;
    // Only a failure at the last step leaves a history copy, because the previous report is
    // retained before the new one is written.
    const auto history = names_in(dir / "history");
    EXPECT_EQ(history.size(), c.fail_at == 3 ? 1u : 0u) << c.name;
    // Writing again on a sound disk finishes the job.
    ASSERT_TRUE(evidence::write(path, report, {{"sha256:" + std::string(64, 'a'), "artifact bytes"}})) << c.name;
    EXPECT_EQ(test_support::read_text(path), platform::json::pretty(report)) << c.name;
    // The old report reaches the history in all three cases, including the one where the failed
    // attempt had already put a copy there.
    EXPECT_EQ(test_support::read_text(dir / "history" / (xp_ledger::entry::digest(old).substr(7) + ".json")), old);
  }
}

// An artifact's name comes from its key, so a file of the right name may still hold the wrong
// bytes. The store must not skip the write just because the name exists. The key here is made up,
// and write accepts it as given.
TEST(EvidenceStore, ATornArtifactIsReplacedWhole) {
  TempDir dir;
  const std::string name = std::string(64, 'b') + ".json";
  dir.write("artifacts/" + name, "torn");
  ASSERT_TRUE(evidence::write(dir / "r.json", Json::object(), {{"sha256:" + std::string(64, 'b'), "whole bytes"}}));
  EXPECT_EQ(test_support::read_text(dir / "artifacts" / name), "whole bytes");
}

TEST(EvidenceTexts, CountTallyAndLine) {
  EXPECT_EQ(platform::text::counted(1, "entry"), "1 entry");
  EXPECT_EQ(platform::text::counted(2, "entry"), "2 entries");
  EXPECT_EQ(platform::text::counted(0, "entry"), "0 entries");
  EXPECT_EQ(platform::text::counted(0, "withdrawal"), "0 withdrawals");
  EXPECT_EQ(platform::text::counted(12, "evidence report"), "12 evidence reports");
  evidence::Measured m;
  // The number of pairs comes from the list, but the counts for and against come from their own
  // fields. The test can therefore resize the list with empty pairs and set the counts by hand.
  EXPECT_EQ(evidence::tally(m), "0 paired tasks: 0 for it, 0 against it");
  m.pairs.resize(1);
  EXPECT_EQ(evidence::tally(m), "1 paired task: 0 for it, 0 against it");
  m.pairs.resize(3);
  m.favoring_tasks = 2;
  m.opposing_tasks = 1;
  const std::string line = evidence::line(m, "sha256:ab");
  // The line starts with the current date, so only the first digits of the year can be fixed.
  EXPECT_TRUE(line.starts_with("measured 20")) << line;
  // The verdict is printed as stored: it stays inconclusive at 2 against 1, since nothing here has
  // computed one.
  EXPECT_TRUE(line.ends_with(": 3 paired tasks: 2 for it, 1 against it (inconclusive) sha256:ab")) << line;
}

TEST(EvidenceTransfer, SelectionByExactDigestAndTheLeftOutText) {
  const auto entry = entry_of();
  const std::string other = "sha256:" + std::string(64, 'f');
  // Selection goes by digest, not by version number: version 9 with the entry's digest is
  // selected. The run of unknown membership isn't, although its pin matches, and it falls under
  // the unpinned runs.
  std::vector<EvRun> runs = {
      run_of({}),                                       // without: selected
      run_of({.shows = true}),                          // exact: selected
      run_of({.shows = true, .version = 9}),            // same digest, other version: selected
      run_of({.shows = true, .digest = other}),         // another version
      run_of({.shows = true, .digest = std::nullopt}),  // no digest
      run_of({.shows = true, .complete = false}),       // membership unknown
  };
  // Two pins for the same entry in one run, the first with another digest and the second with the
  // right one.
  runs.push_back(run_of({.shows = true, .digest = other}));
  runs.back().knowledge.push_back({"tool.example", 2, entry.digest});  // the last pin wins: selected
  const auto selection = transfer::select(entry, runs);
  // The seven runs split into 4 selected, 1 of another version and 2 unpinned.
  EXPECT_EQ(selection.runs.size(), 7u);
  EXPECT_EQ(selection.selected.size(), 4u);
  EXPECT_EQ(selection.other_version_runs, 1u);
  EXPECT_EQ(selection.unpinned_runs, 2u);
  EXPECT_EQ(transfer::left_out(selection), "; not counted: 1 run showed another version, 2 runs recorded no digest");
  // With nothing left out the text is empty, so it can be appended to a message without leaving a
  // stray separator.
  EXPECT_EQ(transfer::left_out(transfer::Selection{}), "");

  transfer::Synced synced{std::string(64, '1'), entry, "document", {}};
  // Only the id and the author's key are set. The report below is expected to carry these two and
  // the kind, and no other event fields.
  synced.event.id = "ev";
  synced.event.pubkey = synced.author;
  const auto measured = transfer::measure(synced, runs);
  EXPECT_EQ(measured.first.intake_records, 7u);
  // Measuring a synced entry still counts changed runs over the whole input. Had only the selected
  // runs been measured, the run with the other digest would have vanished from this count.
  EXPECT_EQ(measured.first.changed_entry_runs, evidence::measure(entry, runs).changed_entry_runs);
  const auto report = transfer::report(synced, measured, evidence::Evaluator::local());
  const Json& kb = (*report.document)["meta"]["kb"];
  EXPECT_EQ(kb["author"], synced.author);
  EXPECT_EQ(kb["digest"], entry.digest);
  EXPECT_EQ(kb["other_version_runs"], 1);
  EXPECT_EQ(kb["unpinned_runs"], 2);
  EXPECT_EQ((*report.document)["subject"]["definition"]["event"],
            (Json{{"id", "ev"}, {"pubkey", synced.author}, {"kind", 3190}}));
  EXPECT_EQ(synced.hex_digest(), std::string(64, 'e'));
  // Reports on synced entries are kept in one directory per author, so two authors with the same
  // entry id and version don't overwrite each other.
  EXPECT_EQ(transfer::report_path("/ev", synced), fs::path("/ev/remote") / synced.author / "tool.example.v2.json");
}

TEST(EvidenceTransfer, SyncedEntriesComeFromTheAuthorsCacheFolder) {
  TempDir dir;
  const fs::path cache = dir / "remote";
  const auto text_b = bundle_fixtures::entry_text("tool.b");
  // Takes the full route of a synced entry: the text becomes an event, is signed and accepted, and
  // is written to the cache that the lookup below reads.
  const auto event = bundle_fixtures::sign(1, *knowledge::remote::entry_event(text_b));
  ASSERT_TRUE(knowledge::remote::write_cache(cache, knowledge::remote::accept(std::vector{event}, {})));
  const std::string author = bundle_fixtures::signer(1).pubkey();
  // An empty list of ids asks for whatever the author has in the cache.
  const auto all = transfer::synced(cache, author, {});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].entry.id, "tool.b");
  // The document comes back byte for byte, which matters because the entry's digest is computed
  // from it.
  EXPECT_EQ((*all)[0].document, text_b);
  EXPECT_EQ((*all)[0].entry.digest, xp_ledger::entry::digest(text_b));

  const std::string npub = xp_ledger::npub(author);
  // One missing id fails the whole request, even though tool.b is present. The message names the
  // missing entry and shows the author in npub form, while the lookup takes the hex key.
  const auto unsynced = transfer::synced(cache, author, {"tool.a", "tool.b"});
  EXPECT_EQ(unsynced.error().kind(), knowledge::Error::Kind::Missing);
  EXPECT_EQ(unsynced.error().message(), "no entry tool.a by " + npub + " in " + cache.string() +
                                            "; run pellumbrix kb sync --author " + npub + " first");
  const std::string stranger = bundle_fixtures::signer(2).pubkey();
  // When the cache directory doesn't exist and no ids were asked for, the result is an error with
  // the command to run, not an empty list.
  EXPECT_EQ(transfer::synced(dir / "none", stranger, {}).error().message(),
            "no entries by " + xp_ledger::npub(stranger) + " in " + (dir / "none").string() +
                "; run pellumbrix kb sync --author " + xp_ledger::npub(stranger) + " first");
}

}  // namespace evidence_tests
