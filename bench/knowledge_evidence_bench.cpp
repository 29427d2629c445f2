// Evidence at its sizes: the intake scan of 2,000 run folders with 4 KiB summaries,
// and the screening of one entry over those runs with its report and artifacts
// (measure plus report_about), the harvest's record of a run whose events.jsonl
// holds 64 MiB, and a workbench session of 4 MiB read, checked and saved to a new
// file (on disk, and on tmpfs).
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench
//   --benchmark_filter='Intake|Screening|HarvestRecord|Workbench'
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "knowledge/evidence.h"
#include "knowledge/evidence/intake.h"
#include "knowledge/harvest.h"
#include "knowledge/workbench/session.h"
#include "xp_ledger/entry.h"

namespace knowledge_evidence_bench {

namespace fs = std::filesystem;
namespace evidence = knowledge::evidence;

// Serves both as the number of folders the fill writes and as the items per iteration in
// BM_IntakeScan, so the reported rate stays in runs per second if it changes.
constexpr int evidence_bench_runs = 2000;
// Shared by the run summaries and the entry in BM_ScreeningReport, so that id, version and digest
// agree on both sides.
const std::string evidence_bench_digest = "sha256:" + std::string(64, 'e');

// 2,000 runs of 40 tasks on two models, every other one showing the entry; each
// summary padded to about 4 KiB.
void evidence_bench_fill(const fs::path& runs) {
  for (int i = 0; i < evidence_bench_runs; ++i) {
    // The added i keeps folder names unique while tasks repeat: i = 3 and i = 43 are both task-3,
    // ending in 003 and 043.
    const fs::path dir = runs / fmt::format("task-{}-{}", i % 40, 1736500000000LL + i);
    fs::create_directories(dir);
    nlohmann::ordered_json knowledge = nlohmann::ordered_json::array();
    // Because 40 is even, a task's runs either all show the entry or none do: task-2 comes at i =
    // 2, 42, 82, all even. The model does vary within a task, since i % 3 shifts by one every 40
    // runs.
    if (i % 2 == 0) knowledge.push_back({{"id", "tool.example"}, {"version", 1}, {"digest", evidence_bench_digest}});
    knowledge.push_back({{"id", "other.entry"}, {"version", 3}});
    nlohmann::ordered_json summary = {{"task", fmt::format("task-{}", i % 40)},
                                      {"model", i % 3 == 0 ? "model-a" : "model-b"},
                                      {"reward", i % 5 == 0 ? 0.0 : 1.0},
                                      {"outcome",
                                       {{"model_usd", 0.01 * (i % 7)},
                                        {"orwick_usd", 0.0},
                                        {"embedding_usd", 0.0001},
                                        {"steps", 12},
                                        {"knowledge", knowledge}}},
                                      {"pad", ""}};
    // Measured with the pad still empty. Each 'p' adds one byte to the JSON, so a 300-byte summary
    // gets 3,796 of them and ends at exactly 4,096. A summary already that long gets none, which
    // also keeps the unsigned subtraction from wrapping.
    const std::size_t size = summary.dump().size();
    summary["pad"] = std::string(size < 4096 ? 4096 - size : 0, 'p');
    std::ofstream(dir / "summary.json", std::ios::binary) << summary.dump();
  }
}

void BM_IntakeScan(benchmark::State& state) {
  bench_support::Folder folder("evidence-intake");
  evidence_bench_fill(folder.path());
  for (auto _ : state) {
    auto runs = evidence::intake::scan(folder.path());
    benchmark::DoNotOptimize(runs);
  }
  state.SetItemsProcessed(state.iterations() * evidence_bench_runs);
}
BENCHMARK(BM_IntakeScan)->Unit(benchmark::kMillisecond);

void BM_ScreeningReport(benchmark::State& state) {
  bench_support::Folder folder("evidence-screening");
  evidence_bench_fill(folder.path());
  // Scanned once ahead of the loop, so the timing covers measure and report_about but no folder
  // reading.
  const auto runs = evidence::intake::scan(folder.path());
  xp_ledger::entry::Entry entry;
  entry.id = "tool.example";
  entry.version = 1;
  entry.digest = evidence_bench_digest;
  // Names a folder the fill really writes, the one at i = 3; a change to the naming there must be
  // repeated here.
  entry.provenance.written_from = {"task-3-1736500000003"};
  const std::string text(3000, 't');
  for (auto _ : state) {
    const auto measured = evidence::measure(entry, runs);
    auto report = evidence::report_about(measured, text, "local", runs, evidence::Evaluator::local());
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_ScreeningReport)->Unit(benchmark::kMillisecond);

// A session of one source whose candidates (about 120 KiB each) fill it to just
// under 4 MiB.
knowledge::workbench::Session workbench_bench_session() {
  knowledge::workbench::Selection selection;
  selection.sources.push_back(
      {"task-1", "run-1", "group-1", "sha256:" + std::string(64, 'a'), "run-1 log", std::string(60'000, 'd')});
  selection.costs = {{"acquisition_usd", 0.5}, {"setup_usd", 0.0}, {"checks_usd", std::nullopt}};
  auto session = *knowledge::workbench::Session::start(std::move(selection));
  std::string body;
  // Stops at the first line that reaches 120,000 bytes, so the body overshoots by less than one
  // line.
  for (int line = 0; body.size() < 120'000; ++line) body += fmt::format("Step {} checks the exit status.\n", line);
  // Has no bound of its own and ends only through the break, when an edit is refused or the
  // rendered session passes the limit. Documents differ only in the number in their title.
  for (int i = 0;; ++i) {
    const std::string document = fmt::format(
        "---\nid: tool.bench\nversion: 1\nkind: tool\ntitle: Bench {}\nsummary: >-\n  A summary.\ntags: [shell]\n"
        "applies_when: >-\n  Always.\nstatus: candidate\nauthor: curator\nprovenance:\n  written_from:\n    - x\n"
        "  cites:\n    - run-1 log\nevidence: []\n---\n\n{}",
        i, body);
    // The edit is tried on a copy, so the candidate that fails or overflows is dropped with it and
    // the last session that fitted is returned.
    auto next = session;
    if (!next.edit(document, {}) || next.render().size() > knowledge::workbench::session_limit) break;
    session = std::move(next);
  }
  return session;
}

void BM_WorkbenchSessionReadSave(benchmark::State& state) {
  bench_support::Folder folder("workbench-session", state.range(0) != 0);
  const auto session = workbench_bench_session();
  // Number 0 is kept for the input; the pre-increment in the loop starts the outputs at
  // session-1.json, so no save overwrites the file being read.
  const fs::path first = folder.path() / "session-0.json";
  if (!session.save(first)) state.SkipWithError("could not save the session");
  std::size_t n = 0;
  for (auto _ : state) {
    auto read = knowledge::workbench::Session::read(first);
    const fs::path next = folder.path() / fmt::format("session-{}.json", ++n);
    if (!read || !read->save(next)) state.SkipWithError("read or save failed");
    // Deleting the output is left out of the timing, and doing it each round keeps the copies from
    // piling up in the folder.
    state.PauseTiming();
    fs::remove(next);
    state.ResumeTiming();
  }
  // Counts the session's size once per iteration, although each one both reads and writes it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(first)));
  state.counters["candidates"] = static_cast<double>(session.candidates.size());
}
BENCHMARK(BM_WorkbenchSessionReadSave)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A run of 64 MiB of events: model steps, commands with 4 KiB of output, test
// results, and the large events the step log passes over (prompts of 16 KiB).
void BM_HarvestRecord(benchmark::State& state) {
  bench_support::Folder folder("harvest-record");
  const fs::path run = folder.path() / "task-1-1736500000000";
  fs::create_directories(run);
  std::ofstream(run / "summary.json", std::ios::binary)
      << R"({"task":"task-1","reward":0,"verifier_output":"1 failed","outcome":{"steps":4000,"ending":"limit"}})";
  const std::string output(4096, 'o');
  const std::string prompt(16384, 'q');
  std::string events;
  constexpr std::size_t target = std::size_t{64} << 20;
  // The size is checked before each step, so the log ends less than one step past the target. A
  // step adds about 21 KB, which makes roughly 3,200 steps.
  for (int step = 1; events.size() < target; ++step) {
    nlohmann::ordered_json generated = {
        {"event", "generated"},
        {"step", step},
        {"generated", {{"action", {{"Ok", {{"rationale", std::string(300, 'r')}, {"finished", false}}}}}}}};
    nlohmann::ordered_json ran = {{"event", "ran"},
                                  {"result", {{"command", "make test"}, {"exit", step % 2}, {"output", output}}}};
    nlohmann::ordered_json prompted = {{"event", "prompted"}, {"step", step}, {"prompt", prompt}};
    events += prompted.dump() + "\n" + generated.dump() + "\n" + ran.dump() + "\n";
    // Steps 10, 20 and so on add a test event with one pass and one failure. The newline is a
    // separate literal because a raw string would keep the backslash and the n as two characters.
    if (step % 10 == 0)
      events += R"({"event":"tested","results":[{"exit":0},{"exit":1}]})"
                "\n";
  }
  // The temporary stream closes at the end of this statement, so the whole log is written out
  // before the first record call opens it.
  std::ofstream(run / "events.jsonl", std::ios::binary) << events;
  for (auto _ : state) {
    auto record = knowledge::harvest::record(run);
    if (!record) state.SkipWithError(record.error().c_str());
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_HarvestRecord)->Unit(benchmark::kMillisecond);

}  // namespace knowledge_evidence_bench
