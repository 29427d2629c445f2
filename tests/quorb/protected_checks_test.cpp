// The protected run of a finished task's suites, the local-run suite script and
// check listing, and retained artifacts written through a failing disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "atif/document.h"
#include "capability/manifest.h"
#include "capability/trust.h"
#include "nostr/contracts/json.h"
#include "platform/files.h"
#include "quorb/fixtures.h"
#include "quorb/store_support.h"
#include "quorb/task/artifact.h"
#include "quorb/task/checks.h"
#include "quorb/task/local_checks.h"
#include "quorb/task/owner/owner.h"
#include "quorb/task/record.h"
#include "quorb/task/store.h"
#include "quorb/verification.h"
#include "quorb_boundary/boundary.h"
#include "quorb_boundary/snapshot.h"
#include "supervise/job.h"
#include "support/blocking_clock.h"
#include "support/env.h"
#include "support/fake_program.h"
#include "support/git_apart.h"
#include "support/sandbox_probe.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace qv = quorb::verification;
namespace qc = quorb::task::checks;
namespace snap = quorb_boundary::snapshot;
using Json = nlohmann::ordered_json;

// A failed read gives an empty string, so a missing file and an empty one look alike to the tests
// that compare texts.
std::string read_text(const fs::path& path) { return platform::files::read_file(path, 1 << 20).value_or(""); }

// The stream is a temporary that closes at the end of the statement, so the text can be read back
// as soon as this returns. Earlier content is replaced.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Drops the seven characters of the "sha256:" prefix and leaves the bare hex digits. Manifest
// digests are pinned in this bare form, while suite digests keep the prefix.
std::string bare_sha(const std::string& bytes) { return nostr::contracts::json::digest_bytes(bytes).substr(7); }

using test_support::sandbox_unusable;

// FAIL and GTEST_SKIP both return from the enclosing function, so this has to stand directly in a
// test body, ahead of the work that needs the sandbox. With CI set in the environment a missing
// sandbox fails the test, so a build there cannot pass by skipping.
#define SKIP_WITHOUT_SANDBOX()                                    \
  if (const std::string why = sandbox_unusable(); !why.empty()) { \
    if (std::getenv("CI") != nullptr) FAIL() << why;              \
    GTEST_SKIP() << why;                                          \
  }

// Manifests are small JSON files naming a transport and a program; their digest is
// the SHA-256 of their bytes, as the capability registry records it.
qv::Adapters file_adapters() {
  qv::Adapters adapters;
  // The digest is taken over the bytes as read, not over the parsed value, so even a change of
  // spacing in the manifest counts as another manifest.
  adapters.load = [](const fs::path& path) -> std::expected<qv::Manifest, std::string> {
    auto text = platform::files::read_file(path, 1 << 20);
    if (!text) return std::unexpected(std::string("manifest unreadable"));
    auto value = nostr::contracts::json::parse_strict(*text);
    if (!value) return std::unexpected(std::string("manifest malformed"));
    return qv::Manifest{bare_sha(*text), (*value)["transport"].get<std::string>(),
                        fs::path((*value)["program"].get<std::string>())};
  };
  // Takes the program the manifest names without asking for approval. Tests that need a refusal,
  // an absent program or a swap replace this member in a copy of the adapters.
  adapters.program = [](const qv::Manifest& manifest,
                        const fs::path&) -> std::expected<std::optional<fs::path>, std::string> {
    return std::optional<fs::path>(manifest.program);
  };
  return adapters;
}

// A suite program printing its own evidence (`verdict`, or `body` instead) and
// then ending with `code`.
std::string suite_body(std::string_view verdict, int code = 0, std::string_view before = "") {
  // The script hashes its own file through $0, so the suite digest it prints follows its real
  // bytes, and it prints its first argument as the input digest. The text in before runs ahead of
  // the evidence and may print something or exit early. The exit code does not depend on the
  // verdict, which lets a test make the two disagree.
  return std::string("#!/bin/sh\n") + std::string(before) +
         "d=$(/usr/bin/sha256sum \"$0\" | /usr/bin/cut -d ' ' -f 1)\n"
         "printf '{\"schema\":\"velquarine.verification.v1\",\"suite_digest\":\"sha256:%s\",\"input_digest\":\"%s\","
         "\"verdict\":\"" +
         std::string(verdict) + "\"}' \"$d\" \"$1\"\nexit " + std::to_string(code) + "\n";
}

// A temporary tree with the suite programs and their manifests in one folder, the candidate
// workspace in another and the runner's scratch space in a third. The suites lie outside the
// workspace, as pinning demands; one test moves the folder inside to see it refused.
struct Suites {
  // Declared first because the three paths below are built from it, and members are initialised in
  // the order of their declaration.
  test_support::TempDir root;
  fs::path folder = root.path() / "suites";
  fs::path work = root.path() / "work";
  fs::path scratch = root.path() / "scratch";

  Suites() {
    fs::create_directories(folder);
    fs::create_directories(work / "src");
    fs::create_directories(scratch);
    // The tests compare this exact text after a run to see that no check wrote to the workspace.
    write_text(work / "src" / "lib.rs", "pub fn answer() -> u32 { 42 }\n");
  }

  // A check whose suite program has `body`.
  qv::Check check(const std::string& id, const std::string& body, std::string_view input) {
    // The program and the manifest are named after the id, so c1 gives c1.sh and c1.json. A second
    // call with the same id writes over both.
    const fs::path program = test_support::fake_program(folder, id + ".sh", body);
    const fs::path manifest = folder / (id + ".json");
    // One string is both written and hashed, so the pinned manifest digest matches the file byte
    // for byte.
    const std::string text = Json{{"transport", "subprocess"}, {"program", program.string()}}.dump();
    write_text(manifest, text);
    qv::Check out;
    out.id = id;
    out.manifest = *quorb::task::PathText::from(manifest);
    out.manifest_digest = bare_sha(text);
    out.arguments = {std::string(input)};
    out.seconds = 30;
    out.output_bytes = 4096;
    // The input is given twice: as the argument the script echoes in its evidence, and here as the
    // value that evidence has to match. A test that changes only one of them gets a mismatch.
    out.acceptance.value = qv::Acceptance::Suite{"sha256:" + bare_sha(body), std::string(input)};
    return out;
  }

  qv::Plan plan(std::vector<qv::Check> checks, std::string_view input) const {
    // The fields are filled by position, so this line depends on the order in which the plan
    // declares them.
    return qv::Plan{std::string(qv::schema), std::string(input), 120, true, true, std::move(checks)};
  }

  qv::RunSettings settings() const {
    qv::RunSettings out;
    out.temporary = scratch;
    // Answers for PATH alone and reports any other name as unset, so what this lookup gives does
    // not depend on the environment the tests are started in.
    out.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return std::string("/usr/bin:/bin");
      return std::nullopt;
    };
    return out;
  }
};

TEST(QuorbSuiteEvidence, ReadsOneValueWithinTheNestingBound) {
  const std::string fields =
      R"("schema":"velquarine.verification.v1","suite_digest":"sha256:aa","input_digest":"in","verdict":"passed")";
  // Builds evidence of a chosen depth. The loop starts at 1 because the outer object is the first
  // level: for 3 levels it runs twice and gives {"details":[[0]]}. So 127 levels, 126 arrays and
  // the object, are still read, and 128 are not.
  auto nested = [&](std::size_t levels) {  // the evidence object counts as one level
    std::string details = "0";
    for (std::size_t i = 1; i < levels; ++i) details = "[" + details + "]";
    return "{\"details\":" + details + "," + fields + "}";
  };
  // The evidence has to be the whole output: white space around it is accepted, while a log line
  // before it, a second object after it or an unknown field makes it unreadable. The long number
  // is the largest unsigned 64-bit value, which the reader has to accept as details.
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {"{" + fields + "}", true},
      {"\n \t{" + fields + "}\r\n", true},
      {"running 3 tests\n{" + fields + "}", false},
      {"{" + fields + "}{" + fields + "}", false},
      {"{" + fields + ",\"extra\":1}", false},
      {"{\"details\":null," + fields + "}", true},
      {"{\"details\":18446744073709551615," + fields + "}", true},
      {nested(127), true},
      {nested(128), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::read_suite_evidence(c.text).has_value(), c.read) << c.text;
  // Details that were not given stay absent instead of turning into a null value.
  EXPECT_FALSE(qv::read_suite_evidence("{" + fields + "}")->details.has_value());
}

TEST(QuorbProtectedRun, SearchPathKeepsOnlyAbsoluteEntries) {
  // An unset path, an empty one and one with no absolute entry all give the same fallback folder.
  // Otherwise the empty and relative entries drop out and the rest keep their order:
  // "/usr/bin::.:bin:/bin:" becomes "/usr/bin:/bin".
  struct Case {
    std::optional<std::string> owner;
    std::string given;
  } cases[] = {
      {std::nullopt, "/nonexistent/quorb-check-path"},
      {"", "/nonexistent/quorb-check-path"},
      {".:bin::", "/nonexistent/quorb-check-path"},
      {"/usr/bin::.:bin:/bin:", "/usr/bin:/bin"},
      {"/opt/cargo/bin", "/opt/cargo/bin"},
  };
  for (const auto& c : cases) {
    // The conversion keeps unset apart from empty. The view points into the case's own string,
    // which outlives the call.
    EXPECT_EQ(qv::check_search_path(c.owner ? std::optional<std::string_view>(*c.owner) : std::nullopt), c.given);
  }
}

// First a plan of three passing checks, run to its end, then plans whose second check goes wrong
// in different ways. In those the third check must be absent from the report.
TEST(QuorbProtectedRun, RunsEachCheckOnceInOrderUntilOneDoesNotPass) {
  SKIP_WITHOUT_SANDBOX();
  Suites s;
  const std::string input = "candidate-1";
  const auto adapters = file_adapters();

  auto all = s.plan({s.check("a", suite_body("passed"), input), s.check("b", suite_body("passed"), input),
                     s.check("c", suite_body("passed"), input)},
                    input);
  auto report = qv::run(all, s.work, adapters, s.settings());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->verdict, qv::Verdict::passed);
  ASSERT_EQ(report->checks.size(), 3u);
  EXPECT_EQ(report->checks[1].id, "b");
  EXPECT_EQ(report->plan_digest, all.digest());
  // Equal snapshots before and after mean that the workspace did not change while the checks ran.
  EXPECT_EQ(report->before_snapshot, report->after_snapshot);
  ASSERT_TRUE(report->checks[0].suite_evidence);
  EXPECT_EQ(report->checks[0].reason, "typed suite verdict with matching identities");
  // The digest of an empty error output is that of the JSON string "", not that of zero bytes.
  EXPECT_EQ(report->checks[0].stderr_digest, atif::document::digest(Json("")));
  // The report has to survive being written as JSON and read back with nothing lost, since the two
  // are compared as whole values.
  auto read_back = qv::Report::from_json(report->to_json());
  ASSERT_TRUE(read_back);
  EXPECT_EQ(*read_back, *report);

  // An exit code other than 0 outweighs the printed verdict: passing evidence followed by exit 2
  // is a failure, though the evidence is kept. Output that cannot be read, or that runs over its
  // cap, is unverifiable instead of failed. In the last case the redirection fails in the sandbox,
  // so the script leaves with 3 before it prints any evidence.
  struct Case {
    std::string name;
    std::string second;  // the second of three checks
    std::size_t output_bytes = 4096;
    qv::Verdict check;
    qv::Verdict plan;
    bool evidence;
    std::string reason;
  } cases[] = {
      {"exit 1 after evidence", suite_body("failed", 1), 4096, qv::Verdict::failed, qv::Verdict::failed, true,
       "check ended: Exited(Some(1))"},
      {"exit 2 after passing evidence", suite_body("passed", 2), 4096, qv::Verdict::failed, qv::Verdict::failed, true,
       "check ended: Exited(Some(2))"},
      {"typed failure", suite_body("failed"), 4096, qv::Verdict::failed, qv::Verdict::failed, true,
       "typed suite verdict with matching identities"},
      {"log line first", suite_body("passed", 0, "echo building\n"), 4096, qv::Verdict::unverifiable,
       qv::Verdict::unverifiable, false, "suite output is missing or malformed"},
      {"output over the cap", suite_body("passed"), 10, qv::Verdict::unverifiable, qv::Verdict::unverifiable, false,
       "check output exceeded its cap"},
      {"writes the workspace", suite_body("passed", 0, "echo x > \"$PWD/src/lib.rs\" || exit 3\n"), 4096,
       qv::Verdict::failed, qv::Verdict::failed, false, "check ended: Exited(Some(3))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto second = s.check("second", c.second, input);
    // The cap applies to the second check alone. Ten bytes cannot hold the evidence, which is far
    // longer.
    second.output_bytes = c.output_bytes;
    auto plan = s.plan(
        {s.check("first", suite_body("passed"), input), second, s.check("third", suite_body("passed"), input)}, input);
    auto ran = qv::run(plan, s.work, adapters, s.settings());
    ASSERT_TRUE(ran) << ran.error();
    // The first and second checks are reported; the third has no entry, because the run stops at
    // the first check that does not pass.
    ASSERT_EQ(ran->checks.size(), 2u);
    EXPECT_EQ(ran->checks[1].verdict, c.check);
    EXPECT_EQ(ran->checks[1].reason, c.reason);
    EXPECT_EQ(ran->checks[1].suite_evidence.has_value(), c.evidence);
    EXPECT_EQ(ran->verdict, c.plan);
    // Read from outside the sandbox, so it holds whatever the script itself reported.
    EXPECT_EQ(read_text(s.work / "src" / "lib.rs"), "pub fn answer() -> u32 { 42 }\n");
  }
}

TEST(QuorbProtectedRun, TimeOutsAndThePlanBudgetFollowTheClock) {
  SKIP_WITHOUT_SANDBOX();
  Suites s;
  // Shared by the test and the runner. Time on it moves when the test advances it, so the limits
  // below are reached without waiting for them.
  auto clock = std::make_shared<test_support::BlockingClock>();
  auto settings = s.settings();
  settings.clock = clock;
  const auto start = clock->now();

  // A check past its own time-out failed; the rest do not run.
  auto slow = s.check("slow", "#!/bin/sh\nexec /bin/sleep 300\n", "in");
  // The script sleeps for 300 seconds of real time, so it is the limit of one second on the test's
  // clock that ends it.
  slow.seconds = 1;
  auto plan = s.plan({slow, s.check("next", suite_body("passed"), "in")}, "in");
  // The outer optional tells whether the thread stored a result at all, the inner one whether the
  // run gave a report or an error.
  std::optional<std::expected<qv::Report, std::string>> ran;
  {
    // The run blocks until its deadline passes, so it needs a thread of its own while the test
    // moves the clock. The thread is joined at the end of this block, which makes it sound to read
    // its result afterwards.
    std::jthread runner([&] { ran = qv::run(plan, s.work, file_adapters(), settings); });
    // The clock may move only once the runner is waiting for this deadline. Advanced earlier, it
    // would move the start of the check too, and the check would then wait for a later moment.
    ASSERT_TRUE(clock->await_deadline(start + std::chrono::seconds(1)));
    clock->advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(ran && *ran) << (ran ? ran->error() : "");
  ASSERT_EQ((*ran)->checks.size(), 1u);
  EXPECT_EQ((*ran)->checks[0].reason, "check ended: TimedOut");
  // Exactly 1000, because the test moved the clock by one second and nothing else moves it.
  EXPECT_EQ((*ran)->checks[0].elapsed_ms, 1000u);
  EXPECT_EQ((*ran)->verdict, qv::Verdict::failed);

  // The plan's budget spent while the first check ran: the second never starts.
  auto adapters = file_adapters();
  // Keeps a copy of the first loader. The replacement calls this copy; calling the member of the
  // adapters would make it call itself without end.
  auto load = adapters.load;
  adapters.load = [&](const fs::path& path) {
    clock->advance(std::chrono::seconds(3));  // each check's manifest takes three seconds to read
    return load(path);
  };
  plan = s.plan({s.check("a", suite_body("passed"), "in"), s.check("b", suite_body("passed"), "in")}, "in");
  // Reading the first manifest uses 3 of the 4 seconds and the first check still runs. Reading the
  // second brings the total to 6, past the budget, so that check never starts.
  plan.seconds = 4;
  for (auto& check : plan.checks) check.seconds = 4;
  auto spent = qv::run(plan, s.work, adapters, settings);
  ASSERT_TRUE(spent) << spent.error();
  ASSERT_EQ(spent->checks.size(), 1u);
  EXPECT_EQ(spent->checks[0].verdict, qv::Verdict::passed);
  // The one check that ran has passed, but a plan that was not run to its end cannot count as
  // passed.
  EXPECT_EQ(spent->verdict, qv::Verdict::unverifiable);
}

TEST(QuorbProtectedRun, EvidenceNamingAnotherInputIsNotKept) {
  SKIP_WITHOUT_SANDBOX();
  Suites s;
  auto check = s.check("a", suite_body("passed"), "candidate-1");
  // Only the argument changes; the acceptance still expects candidate-1. The script exits with 0
  // and prints a passing verdict, so the mismatch of the inputs is the one thing wrong.
  check.arguments = {"candidate-2"};  // the suite names the input it was given
  auto ran = qv::run(s.plan({check}, "candidate-1"), s.work, file_adapters(), s.settings());
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->checks.size(), 1u);
  EXPECT_EQ(ran->checks[0].verdict, qv::Verdict::unverifiable);
  EXPECT_EQ(ran->checks[0].reason, "suite evidence does not match the pinned identities");
  // Evidence that does not match is left out of the report, so a reader cannot take it for
  // evidence about this candidate.
  EXPECT_FALSE(ran->checks[0].suite_evidence);
}

// These faults lie in the plan or its adapters and not in a check's outcome, so run returns an
// error and there is no report to look at.
TEST(QuorbProtectedRun, ErrorsThatEndTheRunBeforeAnyCheck) {
  SKIP_WITHOUT_SANDBOX();
  Suites s;
  const auto adapters = file_adapters();
  auto changed = s.check("a", suite_body("passed"), "in");
  // Of the right length, but not the digest of the manifest that was written, so the loaded
  // manifest no longer matches the plan.
  changed.manifest_digest = std::string(64, '0');
  auto plan = s.plan({changed}, "in");
  EXPECT_EQ(qv::run(plan, s.work, adapters, s.settings()).error(),
            "verification adapter changed or is not a subprocess capability");

  // A changed copy, so the adapters used by the other steps stay as they were.
  auto refusing = adapters;
  refusing.program = [](const qv::Manifest&, const fs::path&) -> std::expected<std::optional<fs::path>, std::string> {
    return std::unexpected(std::string("capability is not approved"));
  };
  plan = s.plan({s.check("b", suite_body("passed"), "in")}, "in");
  EXPECT_EQ(qv::run(plan, s.work, refusing, s.settings()).error(), "capability is not approved");
  auto missing = adapters;
  // An empty optional says that the program is not there, which is told apart from the refusal
  // above and has a message of its own.
  missing.program = [](const qv::Manifest&, const fs::path&) -> std::expected<std::optional<fs::path>, std::string> {
    return std::optional<fs::path>();
  };
  EXPECT_EQ(qv::run(plan, s.work, missing, s.settings()).error(), "verification adapter is unavailable");
  // A plan with no time at all is turned down as a whole, with the message that covers the plan's
  // form.
  plan.seconds = 0;
  EXPECT_EQ(qv::run(plan, s.work, adapters, s.settings()).error(),
            "verification requires a known schema, pinned input, and bounded nonempty checks");
}

// A finished run of task "t1" on the workspace, judged by one protected suite.
struct FinishedRun {
  // Has to come before the task, whose initialiser takes the workspace path from it.
  Suites s;
  qv::Adapters adapters = file_adapters();
  qc::Requirements requirements = quorb::task::fixtures::requirements(1);
  quorb::task::Task task = quorb::task::fixtures::submitted("t1", s.work.string());
  std::string candidate;

  // Follows the order of a real run: plan the suite, grant and admit it, pin it, then record the
  // finished result. Each step uses what the one before it produced, so an edit to the
  // requirements belongs at the top.
  explicit FinishedRun(const std::string& body) {
    const auto check = s.check("c1", body, "{candidate_digest}");
    // A reference into the requirements, so the lines below change the plan in place. Just the
    // manifest, its digest, the time limit and the suite digest are copied; the planned check's
    // other fields, its arguments among them, stay as the fixture made them.
    Json& planned = (*requirements.plan)["checks"][0];
    planned["manifest"] = check.manifest.text();
    planned["manifest_digest"] = check.manifest_digest;
    planned["seconds"] = 30;
    planned["acceptance"]["suite_digest"] = check.acceptance.suite()->suite_digest;
    // Made after the plan was filled in, so that the grant holds the finished requirements.
    auto grant = quorb::task::fixtures::grant_for(task, requirements);
    auto admission = quorb::task::fixtures::admission_for(task, grant);
    auto suites = requirements.protected_suites(s.work, adapters);
    EXPECT_TRUE(suites) << suites.error().message();
    // On a failed pin the list stays empty and the test is already marked as failed, so the
    // constructor can run to its end.
    admission.context.suites = suites.value_or(std::vector<qc::ProtectedSuite>{});
    // Worked out again after the suites changed, since the digest stored before was that of
    // another context.
    admission.context.digest = admission.context.expected_digest();
    // The workspace must not be written between here and the run: this digest is what the finished
    // result names as its candidate, and a later change makes the check unavailable.
    candidate = snap::Snapshot::observe(s.work).digest();
    auto result = quorb::task::fixtures::result();
    result.candidate_snapshot = candidate;
    task.execution = quorb::task::Execution::finished;
    task.run = quorb::task::owner::Run{};
    task.run->admission = std::move(admission);
    task.run->result = std::move(result);
  }

  // The reference points into the task, so it holds as long as the task's run is not replaced.
  const qc::Context& context() const { return task.run->admission.context; }
};

// A suite that says failed is still a check that was carried out: the report has its evidence,
// gives no reason and validates, just as for a pass.
TEST(QuorbProtectedChecks, ExecuteJudgesTheFinishedCandidate) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    std::string verdict;
    quorb::task::Checks report;
  } cases[] = {{"passed", quorb::task::Checks::passed}, {"failed", quorb::task::Checks::failed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    FinishedRun run(suite_body(c.verdict));
    auto report = qc::execute(run.task, run.adapters, run.s.settings());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->verdict, c.report) << report->reason.value_or("");
    EXPECT_FALSE(report->reason);
    ASSERT_TRUE(report->evidence);
    // Validated against the requirements, the frozen context and the candidate, so a report made
    // for another candidate or context would not do.
    auto valid = report->validate(run.requirements, run.context(), run.candidate);
    EXPECT_TRUE(valid) << valid.error().message();
  }
}

// Each block builds a finished run of its own and spoils one thing in it, so no change carries
// over to the next. The first three give a report with a reason; the last gives an error, as there
// is no result to judge.
TEST(QuorbProtectedChecks, ExecuteStopsBeforeRunningWhatCannotBeTrusted) {
  SKIP_WITHOUT_SANDBOX();
  {
    FinishedRun run(suite_body("passed"));
    // Only one digit changes and the file keeps its length, so the change shows in the content and
    // not in the size.
    write_text(run.s.work / "src" / "lib.rs", "pub fn answer() -> u32 { 43 }\n");
    auto report = qc::execute(run.task, run.adapters, run.s.settings());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->verdict, quorb::task::Checks::unavailable);
    EXPECT_EQ(report->reason, "the completed candidate is unavailable or changed");
    EXPECT_FALSE(report->evidence);
    // A report that says unavailable has to validate as well, so that it can be recorded like any
    // other.
    EXPECT_TRUE(report->validate(run.requirements, run.context(), run.candidate));
  }
  {
    FinishedRun run(suite_body("passed"));
    // The added line stands after the script's exit and would never run. The program still counts
    // as changed, because its bytes are pinned and not its behaviour.
    write_text(run.s.folder / "c1.sh", suite_body("passed") + "# changed\n");
    auto report = qc::execute(run.task, run.adapters, run.s.settings());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->reason, "the protected suite program or manifest changed or is unavailable");
  }
  {
    FinishedRun run(suite_body("passed"));
    // Changes the copy of the requirements held in the grant; the frozen context keeps its digest,
    // which the report must still carry.
    run.task.run->admission.grant.requirements->schema = std::string(qc::legacy_requirements_schema);
    auto report = qc::execute(run.task, run.adapters, run.s.settings());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->reason,
              "legacy requirements have no frozen source lineage; start a new task with v2 requirements");
    EXPECT_EQ(report->context_digest, run.context().digest);
  }
  {
    FinishedRun run(suite_body("passed"));
    // Without a result there is no candidate for the suite to judge, so this is an invalid step of
    // the task instead of an unavailable check.
    run.task.run->result.reset();
    auto report = qc::execute(run.task, run.adapters, run.s.settings());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), quorb::task::Error::Kind::InvalidTransition);
  }
}

// Run as root (as CI and containers run), a protected check holds no capability:
// it cannot remount its workspace, its own program, its manifest or the root
// writable and write through them, nor write the kernel's settings in /proc, and
// no descriptor of the owner reaches it. It runs inside the agent's wall: the
// private places of the person's home are hidden from it.
TEST(QuorbProtectedChecks, RootRunsTheCheckWithoutPowersOrStrayDescriptors) {
  SKIP_WITHOUT_SANDBOX();
  test_support::TempDir person;
  write_text(person / ".ssh" / "id_rsa", "KEY\n");
  // Makes the temporary folder the home before the run is set up, so the person's real home plays
  // no part in the test.
  test_support::EnvGuard home("HOME", person.path().string().c_str());
  // Each probe that goes wrong sets its own number, and the last one set becomes the exit code, so
  // a failure names its probe: 4 is a remount that worked, 5 a write that worked. The script exits
  // before it prints evidence. Four descriptors are expected because ls itself opens the folder as
  // number 3.
  const std::string before =
      "fail=0\n"
      "[ -n \"$(cat '" +
      (person / ".ssh" / "id_rsa").string() +
      "' 2>/dev/null)\" ] && fail=8\n"
      "here=$(dirname \"$0\")\n"
      "grep -q '^CapEff:[[:space:]]*0000000000000000$' /proc/self/status || fail=3\n"
      "for f in /proc/sys/kernel/core_pattern /proc/sysrq-trigger; do [ -w $f ] && fail=7; done\n"
      "for p in \"$PWD\" \"$0\" \"$here/c1.json\" /; do mount -o remount,bind,rw \"$p\" 2>/dev/null && fail=4; done\n"
      "for f in \"$0\" \"$here/c1.json\" \"$PWD/src/lib.rs\" \"$here/outside\"; do (echo x >> \"$f\") 2>/dev/null && fail=5; done\n"
      "[ \"$(ls /proc/self/fd | tr '\\n' ' ')\" = '0 1 2 3 ' ] || fail=6\n"
      "[ $fail = 0 ] || exit $fail\n";
  const std::string body = suite_body("passed", 0, before);
  FinishedRun run(body);
  const int opened = ::open("/dev/null", O_RDONLY);
  // The copy gets the lowest free number from 60 upwards and, as F_DUPFD always does, starts
  // without the close-on-exec flag. An ordinary exec would therefore hand it on to the check.
  const int stray = ::fcntl(opened, F_DUPFD, 60);  // the owner's, deliberately not close-on-exec
  ::close(opened);
  ASSERT_GE(stray, 60);
  const std::string manifest = read_text(run.s.folder / "c1.json");
  auto report = qc::execute(run.task, run.adapters, run.s.settings());
  ::close(stray);
  ASSERT_TRUE(report) << report.error().message();
  // The added text tells which user ran the test and shows the evidence, because the probes meet
  // different limits as root and as an ordinary user.
  EXPECT_EQ(report->verdict, quorb::task::Checks::passed)
      << (::geteuid() == 0 ? "as root: " : "as an ordinary user: ") << report->reason.value_or("")
      << (report->evidence ? report->evidence->get().dump() : "");
  // These comparisons are made from outside the sandbox, so a write that the script's own probes
  // missed would still show here.
  EXPECT_EQ(read_text(run.s.folder / "c1.sh"), body);
  EXPECT_EQ(read_text(run.s.folder / "c1.json"), manifest);
  EXPECT_EQ(read_text(run.s.work / "src" / "lib.rs"), "pub fn answer() -> u32 { 42 }\n");
  EXPECT_FALSE(fs::exists(run.s.folder / "outside"));
}

// A suite program replaced after it was pinned never runs in its place: the run
// stops before the check, and a program replaced once it was read runs as read.
TEST(QuorbProtectedChecks, AProgramSwappedAfterPinningDoesNotRun) {
  SKIP_WITHOUT_SANDBOX();
  // The pinned suite says failed, so a passing report could come from the impostor alone.
  FinishedRun run(suite_body("failed"));
  const fs::path program = run.s.folder / "c1.sh";
  const std::string pinned_digest = "sha256:" + bare_sha(suite_body("failed"));
  // The impostor prints the pinned digest and a passing verdict.
  const std::string impostor = "#!/bin/sh\nprintf '{\"schema\":\"velquarine.verification.v1\",\"suite_digest\":\"" +
                               pinned_digest + "\",\"input_digest\":\"%s\",\"verdict\":\"passed\"}' \"$1\"\n";
  auto swapping = run.adapters;
  // The swap happens while the run looks up its program, which is after the constructor pinned the
  // suite with the plain adapters. The first lookup is copied into the lambda, so it still answers
  // with the manifest's path.
  swapping.program = [&, inner = run.adapters.program](const qv::Manifest& manifest, const fs::path& workspace) {
    const fs::path replacement = run.s.folder / "c1.new";
    write_text(replacement, impostor);
    // The impostor is made executable, so a missing permission cannot be what stops it.
    fs::permissions(replacement, fs::perms::owner_all);
    // The rename puts the whole impostor under the old name in one step, so there is no moment
    // with a half-written program.
    fs::rename(replacement, program);
    return inner(manifest, workspace);
  };
  auto report = qc::execute(run.task, swapping, run.s.settings());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->verdict, quorb::task::Checks::unavailable);
  // This is the runner's own message, so the change was found inside the run and not by the
  // earlier look at the pinned files.
  EXPECT_EQ(report->reason, "verification adapter changed or is not a subprocess capability");
  EXPECT_FALSE(report->evidence);
}

// Nothing is run here, so the test needs no sandbox.
TEST(QuorbProtectedChecks, PinningRefusesSuitesTheCandidateCouldChange) {
  Suites s;
  qc::Requirements requirements = quorb::task::fixtures::requirements(1);
  const std::string body = suite_body("passed");
  // Rewrites the same planned check on each call, so every field that differs between the cases
  // has to be set again here.
  auto pin = [&](const qv::Check& check) {
    Json& planned = (*requirements.plan)["checks"][0];
    planned["manifest"] = check.manifest.text();
    planned["manifest_digest"] = check.manifest_digest;
    planned["acceptance"]["suite_digest"] = check.acceptance.suite()->suite_digest;
    return requirements.protected_suites(s.work, file_adapters());
  };
  auto pinned = pin(s.check("c1", body, "{candidate_digest}"));
  ASSERT_TRUE(pinned) << pinned.error().message();
  ASSERT_EQ(pinned->size(), 1u);
  // The pinned path is the resolved one, so it is compared with the canonical form; a temporary
  // folder may itself be reached through a link.
  EXPECT_EQ((*pinned)[0].program.path(), fs::canonical(s.folder / "c1.sh"));

  auto wrong_digest = s.check("c1", body, "{candidate_digest}");
  // Has the form of a digest but belongs to no file here, so it is the comparison with the program
  // that fails and not the reading of the value.
  wrong_digest.acceptance.suite()->suite_digest = "sha256:" + std::string(64, 'a');
  EXPECT_EQ(pin(wrong_digest).error().message(),
            "the suite must pin an unchanged executable and manifest outside the candidate workspace");

  Suites inside;
  // Only the place is wrong in this case: the digests are right, but the candidate could rewrite a
  // program that lies in its own workspace.
  inside.folder = inside.work / "tools";
  // The constructor made the folder at its old place, so the new one has to be made before a check
  // is written to it.
  fs::create_directories(inside.folder);
  auto in_workspace = inside.check("c1", body, "{candidate_digest}");
  // Repeats the steps of pin by hand, because that lambda always pins against the first workspace.
  Json& planned = (*requirements.plan)["checks"][0];
  planned["manifest"] = in_workspace.manifest.text();
  planned["manifest_digest"] = in_workspace.manifest_digest;
  planned["acceptance"]["suite_digest"] = in_workspace.acceptance.suite()->suite_digest;
  EXPECT_EQ(requirements.protected_suites(inside.work, file_adapters()).error().message(),
            "the suite must pin an unchanged executable and manifest outside the candidate workspace");
}

// The real local-run suite: each listed check reaches a fake cargo through PATH.
TEST(QuorbLocalChecks, SuiteScriptRunsTheListedChecks) {
  test_support::TempDir root;
  const fs::path bin = root.path() / "bin";
  const fs::path tmp = root.path() / "tmp";
  fs::create_directories(bin);
  fs::create_directories(tmp);
  // The script is given this folder by name before it exists; the first run below covers exactly
  // that state.
  const fs::path checks = root.path() / "t1-1.suite.checks";
  const fs::path suite = test_support::fake_program(root.path(), "t1-1.suite.sh",
                                                    quorb::task::local_checks::script(checks));
  const std::string digest = bare_sha(read_text(suite));
  // Starts from an empty environment, so the suite sees these three variables and nothing from the
  // test's own. The fake programs' folder comes first in PATH, so its cargo is found before an
  // installed one.
  auto run_suite = [&] {
    platform::process::Command command("/bin/sh");
    command.arg(suite.string()).arg("candidate-7").env_clear();
    command.env("PATH", (bin.string() + ":/usr/bin:/bin")).env("TMPDIR", tmp.string());
    command.env("CARGO_BUILD_JOBS", "1");
    return supervise::job::Job::from_command(std::move(command)).run();
  };
  auto evidence_of = [&](const supervise::Ended& ended) { return qv::read_suite_evidence(ended.out.text); };

  // With no checks listed the suite still prints evidence that names itself and its input, but
  // says unverifiable, since nothing was checked.
  auto none = run_suite();
  ASSERT_TRUE(evidence_of(none));
  EXPECT_EQ(evidence_of(none)->verdict, qv::Verdict::unverifiable);
  EXPECT_EQ(evidence_of(none)->suite_digest, "sha256:" + digest);
  EXPECT_EQ(evidence_of(none)->input_digest, "candidate-7");

  // Logs its arguments and fails when the third one is broken, as in "cargo test -p broken", where
  // test is the first and -p the second.
  test_support::fake_program(bin, "cargo",
                             "#!/bin/sh\necho \"$@\" >> \"" + (root.path() / "cargo.log").string() +
                                 "\"\necho \"jobs=${CARGO_BUILD_JOBS:-unset}\"\n[ \"$3\" != broken ] || exit 1\n");
  // The apostrophe in the value, and the quotes in the command below, test that both reach the
  // shell script unharmed.
  const std::vector<std::pair<std::string, std::string>> environment = {{"CARGO_HOME", "/opt/it's cargo"}};
  ASSERT_TRUE(quorb::task::local_checks::write(checks, {"cargo test -p 'app'"}, environment));
  auto passed = run_suite();
  ASSERT_TRUE(evidence_of(passed)) << passed.out.text;
  EXPECT_EQ(evidence_of(passed)->verdict, qv::Verdict::passed);
  EXPECT_EQ(passed.ending.code(), 0);

  // Takes the place of the first listing. The failing package stands in the middle, so the log
  // shows whether the one after it is still tried.
  ASSERT_TRUE(quorb::task::local_checks::write(checks, {"cargo test -p app", "cargo test -p broken", "cargo test -p z"},
                                               environment));
  auto failed = run_suite();
  ASSERT_TRUE(evidence_of(failed)) << failed.out.text;
  EXPECT_EQ(evidence_of(failed)->verdict, qv::Verdict::failed);
  // The suite was started with CARGO_BUILD_JOBS set to 1, and the fake cargo must not see it. The
  // text also shows that the output of a failed check goes to the error stream, which keeps the
  // evidence alone on standard output.
  EXPECT_NE(failed.err.text.find("jobs=unset"), std::string::npos);
  // The first line comes from the passing run, where the shell took the quotes off the package
  // name. The other two come from the failing run, which stopped before package z.
  EXPECT_EQ(read_text(root.path() / "cargo.log"), "test -p app\ntest -p app\ntest -p broken\n");
  EXPECT_TRUE(fs::is_empty(tmp)) << "a check log was left behind";

  // A check the sandbox kept from writing the workspace could not be verified.
  test_support::fake_program(bin, "cargo",
                             "#!/bin/sh\necho 'error: failed to write /w/Cargo.lock'\n"
                             "echo '  Read-only file system (os error 30)'\nexit 101\n");
  ASSERT_TRUE(quorb::task::local_checks::write(checks, {"cargo test -p app"}, environment));
  // The command ends with 101, which would count as a failure but for the message about a
  // read-only file system. That says the check could not do its work, not that the code is wrong.
  auto unwritten = run_suite();
  ASSERT_TRUE(evidence_of(unwritten)) << unwritten.out.text;
  EXPECT_EQ(evidence_of(unwritten)->verdict, qv::Verdict::unverifiable);
  EXPECT_NE(unwritten.err.text.find("the check 001.sh had to write in the workspace, which the run's sandbox keeps "
                                    "read-only"),
            std::string::npos)
      << unwritten.err.text;
  EXPECT_TRUE(fs::is_empty(tmp)) << "a check log was left behind";
}

// An apostrophe cannot stand inside a single-quoted shell word, so the quoting closes the word,
// adds an escaped apostrophe and opens it again.
TEST(QuorbLocalChecks, ScriptNamesItsFolderQuoted) {
  const std::string text = quorb::task::local_checks::script("/srv/it's here/t-1.suite.checks");
  EXPECT_NE(text.find("\ndir='/srv/it'\\''s here/t-1.suite.checks'\n"), std::string::npos);
  EXPECT_TRUE(text.starts_with("#!/bin/sh\n# A local Quorb run's independent check (#10232), written by the host\n"));
  EXPECT_EQ(text.find("check.log\""), std::string::npos);
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
  // file that cannot be read gives 0, which matches none of the modes expected in these tests.
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The launch's requirements name the resolved folder, whatever link led to it.
TEST(QuorbLocalChecks, RequirementsPinTheSuiteAndManifestTheyWrite) {
  namespace qlc = quorb::task::local_checks;
  test_support::TempDir root;
  fs::create_directories(root.path() / "real");
  fs::create_directories(root.path() / "work");
  fs::create_directory_symlink(root.path() / "real", root.path() / "link");
  // Goes through the link, and its last part does not exist yet, so the call has to make the
  // folder as well as resolve the way to it.
  const fs::path given = root.path() / "link" / "grants";
  auto made = qlc::requirements(given, "it's", 3);
  ASSERT_TRUE(made) << made.error().message();

  // The expected paths start from the link's target, in canonical form in case the temporary
  // folder is itself reached through a link.
  const fs::path real = fs::canonical(root.path() / "real") / "grants";
  const fs::path script = real / "it's-3.suite.sh";
  const fs::path manifest = real / "it's-3.suite.json";
  // Only the owner can enter the folder. The script has to be executable, while the manifest is
  // just read.
  EXPECT_EQ(mode_of(real), 0700u);
  EXPECT_EQ(mode_of(script), 0700u);
  EXPECT_EQ(mode_of(manifest), 0600u);
  // The script must name the resolved folder for its checks, since a path through the link would
  // lead elsewhere once the link changed.
  EXPECT_EQ(read_text(script), qlc::script(real / "it's-3.suite.checks"));
  EXPECT_EQ(qlc::ours(*made), real / "it's-3.suite.checks");

  auto plan = made->validate();
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->checks.size(), 1u);
  const qv::Check& check = plan->checks[0];
  EXPECT_EQ(check.manifest.path(), manifest);
  EXPECT_EQ(check.manifest_digest, bare_sha(read_text(manifest)));
  // The placeholder stays in the plan as it is, because the candidate does not exist yet when the
  // requirements are written.
  EXPECT_EQ(check.arguments, std::vector<std::string>{"{candidate_digest}"});
  EXPECT_EQ(check.acceptance.suite()->suite_digest, "sha256:" + bare_sha(read_text(script)));
  EXPECT_EQ((*made->plan)["checks"][0]["output_bytes"], 16384);

  // Read with the capability registry's own parser, so the manifest written here is known to be
  // one the registry accepts.
  auto parsed = capability::manifest::Manifest::parse(read_text(manifest));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->slug, "quorb-local-run-checks");
  EXPECT_EQ(parsed->transport, "subprocess");
  EXPECT_EQ(parsed->detect.binary, script.string());
  EXPECT_EQ(parsed->invoke, std::vector<std::string>{script.string()});
  EXPECT_EQ(parsed->isolation, std::vector<std::string>{"directory"});

  // Pinned on this computer through the capability registry, and written alike again.
  auto pinned = made->protected_suites(root.path() / "work",
                                       qv::capability_adapters(capability::trust::Trust::everything()));
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ((*pinned)[0].program.path(), script);
  // The second call writes to the same folder and must give equal requirements, digests included,
  // or a repeated launch would no longer match what was pinned.
  auto again = qlc::requirements(given, "it's", 3);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *made);
}

TEST(QuorbLocalChecks, RequirementsFailWithTheStepsText) {
  test_support::TempDir root;
  // A plain file where a folder is needed, so making anything below it fails with an input or
  // output error.
  write_text(root.path() / "file", "x");
  using Kind = quorb::task::FailureKind;
  // The second case names a task whose id would lead out of the folder. In the third the folder's
  // name is joined from two strings because the hexadecimal escape would otherwise take in the
  // letter a that follows it; the byte 0xff never occurs in valid UTF-8.
  struct Case {
    fs::path folder;
    std::string task;
    std::string text;
    Kind kind;
  } cases[] = {
      {root.path() / "file" / "grants", "t1", (root.path() / "file" / "grants").string() + ": ", Kind::Io},
      {root.path() / "grants", "../t1", "cannot name a file", Kind::Invalid},
      {root.path() / (std::string("gr\xff") + "ants"), "t1", "is not valid UTF-8", Kind::Invalid},
  };
  for (const auto& c : cases) {
    auto made = quorb::task::local_checks::requirements(c.folder, c.task, 1);
    ASSERT_FALSE(made) << c.folder;
    EXPECT_NE(made.error().message().find(c.text), std::string::npos) << made.error().message();
    EXPECT_EQ(made.error().kind(), c.kind) << made.error().message();
  }
}

TEST(QuorbLocalChecks, OnlyTheHostsOwnShapeIsOurs) {
  test_support::TempDir root;
  // The unchanged requirements are the starting point; each case below alters a copy of them and
  // must no longer be recognised.
  auto made = quorb::task::local_checks::requirements(root.path(), "t1", 1);
  ASSERT_TRUE(made) << made.error().message();
  struct Case {
    std::string what;
    std::function<void(qc::Requirements&)> change;
  } cases[] = {
      {"two checks",
       [](qc::Requirements& r) {
         Json second = (*r.plan)["checks"][0];
         // The second check is also entered in the requirement and in the lineage, so the three
         // parts still agree with one another and what differs is the number of checks.
         second["id"] = "second";
         (*r.plan)["checks"].push_back(second);
         r.requirements[0].checks.push_back("second");
         r.check_lineage.push_back({"second", {"quorb-host-local-checks"}});
       }},
      {"another id",
       [](qc::Requirements& r) {
         (*r.plan)["checks"][0]["id"] = "suite";
         // The requirement and the lineage are renamed along with the check, again so that the
         // parts agree.
         r.requirements[0].checks = {"suite"};
         r.check_lineage = {{"suite", {"quorb-host-local-checks"}}};
       }},
      {"another source",
       [](qc::Requirements& r) {
         r.check_lineage = {{"local-run", {"host-suite"}}};
       }},
      {"a manifest not ending in .json",
       [](qc::Requirements& r) {
         Json& check = (*r.plan)["checks"][0];
         check["manifest"] = check["manifest"].get<std::string>() + ".txt";
       }},
      {"invalid requirements", [](qc::Requirements& r) { r.requirements.clear(); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the changes do not add up.
    qc::Requirements changed = *made;
    c.change(changed);
    EXPECT_EQ(quorb::task::local_checks::ours(changed), std::nullopt) << c.what;
  }
}

// The real program's adapters: trust decides, and approval names the program.
TEST(QuorbProtectedRun, CapabilityAdaptersAskTheTrustStore) {
  test_support::TempDir root;
  const fs::path work = root.path() / "work";
  fs::create_directories(work);
  // Holds no approvals. The trust values below are filled in memory and only name this file as
  // their path.
  write_text(root.path() / "trust.json", "{}");
  auto made = quorb::task::local_checks::requirements(root.path() / "grants", "t1", 1);
  ASSERT_TRUE(made) << made.error().message();
  const fs::path manifest = made->validate()->checks[0].manifest.path();
  // The adapters give the resolved path of the script, so the expected one is resolved too.
  const fs::path script = fs::canonical(root.path() / "grants" / "t1-1.suite.sh");

  auto everything = qv::capability_adapters(capability::trust::Trust::everything());
  auto loaded = everything.load(manifest);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->digest, bare_sha(read_text(manifest)));
  EXPECT_EQ(loaded->transport, "subprocess");
  EXPECT_EQ(everything.program(*loaded, work).value(), std::optional<fs::path>(script));
  // The message begins with the path, so a person can see which manifest could not be read.
  EXPECT_TRUE(
      everything.load(root.path() / "missing.json").error().starts_with((root.path() / "missing.json").string()));

  capability::trust::Trust none;
  none.path = root.path() / "trust.json";
  auto refusing = qv::capability_adapters(none);
  // The order of calls matters: adapters answer for a program only after they have loaded its
  // manifest themselves. The manifest was loaded by the other adapters, which does not count here.
  EXPECT_FALSE(refusing.program(*loaded, work)) << "a manifest these adapters never loaded";
  ASSERT_TRUE(refusing.load(manifest));
  auto refused = refusing.program(*loaded, work);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("isn't approved"), std::string::npos) << refused.error();

  capability::trust::Trust approving = none;
  // The approval holds the manifest's digest together with the script's path and digest, so it
  // covers this manifest and these program bytes, not just the name.
  approving.records.push_back({"quorb-local-run-checks", loaded->digest, {}, script, bare_sha(read_text(script)), {}});
  auto approved = qv::capability_adapters(approving);
  ASSERT_TRUE(approved.load(manifest));
  EXPECT_EQ(approved.program(*loaded, work).value_or(std::nullopt), std::optional<fs::path>(script));
}

// A disk that fills after `room` bytes.
class FillingWriter : public platform::files::Writer {
 public:
  std::size_t room = 0;
  // Writes what still fits and reports that shorter count, and refuses once no room is left. With
  // room for 100 bytes a write of 3000 returns 100 and the next one fails with no space, which
  // leaves a file cut off in the middle, as a real disk can.
  std::expected<std::size_t, std::error_code> write(int fd, std::string_view bytes) override {
    if (room == 0) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    const std::size_t n = std::min(room, bytes.size());
    room -= n;
    return platform::files::system_writer().write(fd, bytes.substr(0, n));
  }
  platform::files::Result sync(int fd) override { return platform::files::system_writer().sync(fd); }
};

// The store is not emptied between the attempts, so each one, and the successful run at the end,
// starts with whatever the failed ones left there.
TEST(QuorbArtifacts, AFullDiskLeavesNoTornBlobAndARetryGivesTheSameManifest) {
  test_support::TempDir root;
  const fs::path work = root.path() / "work";
  const fs::path store = root.path() / "artifacts";
  fs::create_directories(work);
  ASSERT_TRUE(platform::files::ensure_private_dir(store));
  write_text(work / "kept.txt", "same\n");
  // Observed before the two writes below, so that the snapshots differ by one new file and one
  // changed file.
  const auto before = snap::Snapshot::observe(work);
  write_text(work / "new.txt", std::string(3000, 'n'));
  write_text(work / "kept.txt", "changed\n");
  const auto after = snap::Snapshot::observe(work);

  // The new texts are 3000 and 8 bytes long. No room fails at the first byte, 100 bytes break off
  // inside the long text, and 3004 is more than either text but less than both together.
  for (std::size_t room : {0u, 100u, 3004u}) {
    FillingWriter full;
    full.room = room;
    auto failed = quorb::task::artifact::retain(store, before, after, full);
    ASSERT_FALSE(failed) << room;
    EXPECT_EQ(failed.error().kind(), quorb::task::Error::Kind::Io);
    // A failed attempt may leave finished files behind, but no temporary ones.
    for (const auto& entry : fs::directory_iterator(store)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".tmp")) << name;
      if (name.starts_with("artifact-")) {
        // The name is "artifact-", nine characters, followed by the 64 hex digits of the content's
        // digest. A file that was cut off would not match its own name.
        EXPECT_EQ("sha256:" + name.substr(9, 64), nostr::contracts::json::digest_bytes(read_text(entry.path())));
      }
    }
  }
  auto retained = quorb::task::artifact::retain(store, before, after);
  ASSERT_TRUE(retained) << retained.error().message();
  // Runs with its files already in the store and must come to the same manifest digest.
  auto again = quorb::task::artifact::retain(store, before, after);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->digest, retained->digest);
  EXPECT_EQ(nostr::contracts::json::digest_bytes(read_text(store / retained->file)), retained->digest);
}

// At library level a local run goes through: the suite written at launch, the
// context frozen at admission, the scripts listed at the end, then `complete`
// runs the suite sealed, its program found through the capability registry, and
// the owner records a report that validates.
TEST(QuorbLocalChecks, CompleteRecordsTheCheckedReport) {
  SKIP_WITHOUT_SANDBOX();
  namespace qt = quorb::task;
  namespace qo = quorb::task::owner;
  // The exit code of the fake cargo decides the verdict. The last case would pass, but the
  // workspace changes after its candidate was recorded, so the suite's result no longer applies.
  struct Case {
    std::string cargo_exit;
    bool touch_after;
    qt::Checks checks;
    std::optional<std::string> reason;
  } cases[] = {
      {"0", false, qt::Checks::passed, std::nullopt},
      {"1", false, qt::Checks::failed, std::nullopt},
      {"0", true, qt::Checks::unavailable, "the completed candidate is unavailable or changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cargo_exit + (c.touch_after ? " touched" : ""));
    Suites s;
    const fs::path bin = s.root.path() / "bin";
    fs::create_directories(bin);
    test_support::fake_program(bin, "cargo", "#!/bin/sh\necho \"cargo $*\"\nexit " + c.cargo_exit + "\n");
    auto made = qt::local_checks::requirements(s.folder, "t1", 1);
    ASSERT_TRUE(made) << made.error().message();
    const qc::Requirements& requirements = *made;
    const fs::path checks_folder = fs::canonical(s.folder) / "t1-1.suite.checks";
    ASSERT_EQ(qt::local_checks::ours(requirements), checks_folder);

    const fs::path store_folder = s.root.path() / "store";
    {
      // The store and the owner exist only inside this block. Both have to be gone before complete
      // opens the same folder and takes the owner itself.
      auto store = qt::Store::open(store_folder);
      ASSERT_TRUE(store) << store.error().message();
      ASSERT_TRUE(store->apply(qt::store_support::submit_bytes("t1", "submit-t1", s.work.string())));
      const qt::Task task = store->show("t1").value();
      auto owner = qo::Owner::acquire(*store, "t1");
      ASSERT_TRUE(owner);
      auto admission = quorb::task::fixtures::admission_for(task, quorb::task::fixtures::grant_for(task, requirements));
      // Replaces the fixture's context with one captured from this workspace and these
      // requirements, with the suite found through the capability registry. It has to be in the
      // admission before that is recorded.
      auto captured = qc::Context::capture(
          task, s.work, &requirements,
          qc::suite_source(qv::capability_adapters(capability::trust::Trust::everything())));
      ASSERT_TRUE(captured) << captured.error().message();
      admission.context = *captured;
      auto admitted = store->record(*owner, qo::Event{qo::Event::Admitted{admission}}, 1);
      ASSERT_TRUE(admitted) << admitted.error().message();
      // The events are recorded in the order of a run: admission, the command's intent, its
      // result, then the intent to check. The last one leaves the task ready for complete.
      ASSERT_TRUE(store->record(*owner, qo::Event{qo::Event::EffectIntent{"t1:1:command"}}, 1));
      // Only blank commands and no touched package: nothing is written.
      EXPECT_FALSE(qt::local_checks::list(requirements, {"  ", ""}, s.work, "HEAD", {}));
      EXPECT_FALSE(fs::exists(checks_folder));
      // The blank command is dropped and the real one is listed. The PATH given here leads to the
      // fake cargo when the script runs.
      auto listed = qt::local_checks::list(requirements, {"  ", "cargo test -p app"}, s.work, "HEAD",
                                           {{"PATH", bin.string() + ":/usr/bin:/bin"}});
      ASSERT_EQ(listed, checks_folder);
      auto result = quorb::task::fixtures::result(0);
      // Observed at the end of the run; the touched case writes to the workspace after this and so
      // departs from the recorded candidate.
      result.candidate_snapshot = snap::Snapshot::observe(s.work).digest();
      ASSERT_TRUE(store->record(*owner, qo::Event{qo::Event::Result{result}}, 1));
      auto intent = store->record(*owner, qo::Event{qo::Event::CheckIntent{}}, 1);
      ASSERT_TRUE(intent) << intent.error().message();
    }
    // Comes after the store is closed and before the checks run, the gap in which a finished
    // workspace can still change.
    if (c.touch_after) write_text(s.work / "src" / "lib.rs", "changed\n");

    qt::local_checks::CompleteSettings settings;
    settings.run = s.settings();
    // The owner's PATH holds the fake cargo's folder, which the check's sandbox puts back.
    settings.run.environment = [&bin](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return bin.string() + ":/usr/bin:/bin";
      return std::nullopt;
    };
    auto completed = qt::local_checks::complete(store_folder, "t1", settings);
    // A failed or unavailable check is still a completed call: the outcome is in the recorded
    // report and not in this result.
    ASSERT_TRUE(completed) << completed.error().message();
    auto store = qt::Store::open(store_folder);
    ASSERT_TRUE(store);
    const qt::Task task = store->show("t1").value();
    EXPECT_EQ(task.checks, c.checks);
    ASSERT_TRUE(task.run->check_report);
    EXPECT_EQ(task.run->check_report->reason, c.reason);
    // Checks no longer running: nothing runs again, though the folder is there.
    { qt::Store closed = std::move(*store); }
    // The store opened above was moved into a local that is destroyed at once, so the folder is
    // closed again before this second call.
    ASSERT_TRUE(qt::local_checks::complete(store_folder, "t1", settings));
    // The whole report has to be the same as before, so the second call neither replaced nor
    // altered it.
    EXPECT_EQ(qt::Store::open(store_folder)->show("t1")->run->check_report, task.run->check_report);
  }
}

TEST(QuorbLocalChecks, CompleteGivesUpWhileAnotherProcessKeepsTheOwnerLock) {
  namespace qt = quorb::task;
  test_support::TempDir root;
  const fs::path store_folder = root.path() / "store";
  {
    auto store = qt::Store::open(store_folder);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->apply(qt::store_support::submit_bytes("t1", "submit-t1", root.path().string())));
  }
  // A separate process holds the owner, as another running program would. Its line is awaited
  // first, so the lock is surely taken before complete tries for it.
  qt::store_support::Peer peer({"owner", store_folder.string(), "t1"});
  ASSERT_EQ(peer.line(), "held");
  auto clock = std::make_shared<qt::store_support::ActingClock>();
  qt::local_checks::CompleteSettings settings;
  // The pauses between tries go to this clock, which counts them.
  settings.clock = clock;
  auto completed = qt::local_checks::complete(store_folder, "t1", settings);
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().kind(), qt::Error::Kind::Busy);
  // Pins how long complete keeps trying, so a change to its number of tries has to be made here as
  // well.
  EXPECT_EQ(clock->sleeps(), 49u);
  EXPECT_EQ(peer.finish(), 0);
}

// The assertion at the end returns from this helper alone: the calling test is marked as failed
// but goes on.
void git_in(const fs::path& folder, std::vector<std::string> arguments) {
  platform::process::Command command("/usr/bin/git");
  // With an empty environment, a home of its own and no global configuration, the settings of the
  // person running the tests cannot alter the result.
  command.env_clear().env("PATH", "/usr/bin:/bin").env("HOME", folder.string());
  test_support::git_apart(command).env("GIT_CONFIG_GLOBAL", "/dev/null");
  // Git takes these options only ahead of the command's name, so they are added before the
  // arguments. The identity is needed for the commit.
  command.args(
      std::vector<std::string>{"-c", "user.name=Test", "-c", "user.email=test@example.com", "-C", folder.string()});
  command.args(arguments);
  const auto ended = supervise::job::Job::from_command(std::move(command)).run();
  ASSERT_TRUE(ended.ending.success()) << ended.err.text;
}

TEST(QuorbLocalChecks, TouchedPackagesOfAWorkspaceWithoutRunningItsMonitor) {
  test_support::TempDir root;
  const fs::path repo = root.path() / "repo";
  // The four crates stand for a changed file, a new file, an ignored file and a package left out
  // of the workspace.
  for (const char* crate : {"app", "lib", "quiet", "outside"}) fs::create_directories(repo / "crates" / crate / "src");
  // The exclude list runs over several lines, ends its entry with a slash and has a comment
  // inside, so the reading of the file has to cope with all three.
  write_text(repo / "Cargo.toml",
             "[workspace]\nmembers = [\"crates/*\"]\nexclude = [\n  \"crates/outside/\", # not built here\n]\n");
  write_text(repo / "crates/outside/Cargo.toml", "[package]\nname = \"outside\"\n");
  write_text(repo / "crates/app/Cargo.toml", "[package]\nname = \"app\"\nversion = \"0.1.0\"\n");
  // The package's name differs from its folder, follows another key and is in single quotes. The
  // result has to show the name, lib-two, and not the folder.
  write_text(repo / "crates/lib/Cargo.toml", "[package]\nversion = \"0.1.0\"\nname = 'lib-two'\n");
  write_text(repo / "crates/quiet/Cargo.toml", "[package]\nname = \"quiet\"\n");
  write_text(repo / "crates/app/src/main.rs", "fn main() {}\n");
  write_text(repo / ".gitignore", "*.log\n");
  git_in(repo, {"init", "-q"});
  git_in(repo, {"add", "-A"});
  git_in(repo, {"commit", "-qm", "start"});
  const fs::path marker = root.path() / "monitor-ran";
  const fs::path monitor = test_support::fake_program(root.path(), "monitor",
                                                      "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  // Set only after the commit, because the git commands of this setup could otherwise run the
  // monitor and leave the marker themselves.
  git_in(repo, {"config", "core.fsmonitor", monitor.string()});

  // A change to a tracked file, next to the untracked one in lib; both kinds must count as
  // touched. The ignored log, the excluded crate and the file at the root must add nothing.
  write_text(repo / "crates/app/src/main.rs", "fn main() { println!(\"hi\"); }\n");
  write_text(repo / "crates/lib/src/new.rs", "pub fn new() {}\n");
  write_text(repo / "crates/quiet/debug.log", "ignored\n");
  write_text(repo / "crates/outside/src/lib.rs", "excluded from the workspace\n");
  write_text(repo / "README.md", "no package owns this\n");
  EXPECT_EQ(quorb::task::local_checks::touched_packages(repo, "HEAD"), (std::vector<std::string>{"app", "lib-two"}));
  EXPECT_FALSE(fs::exists(marker)) << "the checkout's monitor ran";
  // A folder that is not there gives an empty list and not an error.
  EXPECT_TRUE(quorb::task::local_checks::touched_packages(root.path() / "missing", "HEAD").empty());

  // A frozen command equal to a package's test command is listed once.
  auto made = quorb::task::local_checks::requirements(root.path() / "grants", "t1", 1);
  ASSERT_TRUE(made) << made.error().message();
  // The given command has the very form that is made for a touched package, quotes included, so
  // the two are seen as one. The given commands keep their order and come first, and the package
  // not yet covered follows as the third.
  auto listed = quorb::task::local_checks::list(*made, {"cargo test -p 'lib-two'", "make lint"}, repo, "HEAD", {});
  ASSERT_TRUE(listed);
  std::vector<std::string> scripts;
  for (const auto& entry : fs::directory_iterator(*listed)) scripts.push_back(entry.path().filename().string());
  // Folder entries come in no fixed order, so they are sorted before the comparison.
  std::sort(scripts.begin(), scripts.end());
  EXPECT_EQ(scripts, (std::vector<std::string>{"001.sh", "002.sh", "003.sh"}));
  EXPECT_EQ(read_text(*listed / "001.sh"), "cargo test -p 'lib-two'\n");
  EXPECT_EQ(read_text(*listed / "002.sh"), "make lint\n");
  EXPECT_EQ(read_text(*listed / "003.sh"), "cargo test -p 'app'\n");
  EXPECT_EQ(mode_of(*listed), 0700u);
  // The scripts need no execute permission, and only their owner can read them.
  EXPECT_EQ(mode_of(*listed / "001.sh"), 0600u);
}

}  // namespace
