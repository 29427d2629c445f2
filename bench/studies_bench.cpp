// Studies at their sizes: the tree digest of 10,000 cached files of 4 KiB, the file
// digest of a 256 MiB file read through one 64 KiB buffer, the results of 4,000
// finished assignments with five retained files each (every begin reads them), and
// the state of a 32-case study bundle with two retirements, and the audit of a run
// whose event log is 128 MiB.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=Study
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/knowledge/frozen_study.h"
#include "bench_folder.h"
#include "knowledge/prospective.h"
#include "knowledge/snapshot.h"
#include "knowledge/study.h"
#include "nostr/contracts/json.h"
#include "nostr/domain/expanded.h"
#include "pellumbrix/kbstudy.h"
#include "platform/sha256.h"
#include "xp_ledger/entry.h"

namespace studies_bench {

namespace fs = std::filesystem;
namespace study = knowledge::study;
namespace prospective = knowledge::prospective;

// The files are spread over 100 folders by the last two digits of their number: file 1234 lands in
// folder 34. The number is also appended to the 4,096 bytes, so no two files have the same content
// and sizes run from 4,097 to 4,100 bytes.
void StudyTreeDigest(benchmark::State& state) {
  bench_support::Folder folder("study-tree");
  const std::string content(4096, 'x');
  for (int i = 0; i < 10'000; ++i) {
    const fs::path dir = folder.path() / std::to_string(i % 100);
    // Called for every file, but it does nothing once the folder exists.
    fs::create_directories(dir);
    std::ofstream(dir / std::to_string(i), std::ios::binary) << content << i;
  }
  for (auto _ : state) {
    auto digest = knowledge::study::tree_digest(folder.path());
    if (!digest) state.SkipWithError(digest.error().message().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(StudyTreeDigest)->Unit(benchmark::kMillisecond);

void StudyFileDigest(benchmark::State& state) {
  bench_support::Folder folder("study-file");
  const fs::path path = folder.path() / "engine";
  {
    // The enclosing block closes the stream before the first digest. Without it the last bytes
    // could still sit in the stream's buffer and be missing from the file.
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'e');
    for (int i = 0; i < 256; ++i) out << block;
  }
  for (auto _ : state) {
    auto digest = knowledge::study::file_digest(path);
    if (!digest) state.SkipWithError(digest.error().message().c_str());
    benchmark::DoNotOptimize(digest);
  }
  // 256 blocks of 1 MiB were written, so each iteration counts 256 MiB; change this together with
  // the loop above.
  state.SetBytesProcessed(state.iterations() * (std::int64_t{256} << 20));
}
BENCHMARK(StudyFileDigest)->Unit(benchmark::kMillisecond);

// ---- results of a full study ----

// A frozen study of 100 cases, 20 repetitions: 4,000 assignments, each finished with
// its summary, event log and three evidence files of 4 KiB retained. The records are
// written straight in, as begin and finish would have written them.
void StudyResults(benchmark::State& state) {
  bench_support::Folder folder("study-results");
  const fs::path root = folder.path() / "study";
  auto store = study_fixtures::frozen_study(root, 100, 20);
  if (!store) return state.SkipWithError(store.error().c_str());
  const std::string block(4096, 'r');
  for (const auto& a : store->assignments()) {
    // The run's own output goes to a folder named after the assignment with `.run`, while the
    // start and finish records lie beside it in the study's root.
    study::Started started{std::string(study::start_schema), store->plan_digest(),           a, 1,
                           {"pellumbrix", a.task},           store->root() / (a.id + ".run")};
    (void)study::create(root / (a.id + ".start.json"), *study::bytes(started));
    study::Finished f;
    f.schema = std::string(study::finish_schema);
    f.plan_digest = store->plan_digest();
    f.assignment = a.id;
    // Computed from the same struct that was just written as the start record. The finish record
    // names it along with the plan and the assignment, so `started` must not change between the
    // two steps.
    f.started_digest = *study::started_digest(started);
    f.finished_at_ms = 2;
    f.ending = "finished";
    f.costs = {{"model_usd", 0.1}, {"orwick_usd", 0.0}, {"embedding_usd", 0.0}};
    // Equal to the sum of the three costs above: 0.1 + 0 + 0.
    f.known_cost_lower_bound_usd = 0.1;
    // An output stream does not create missing folders, so this must come before the two files are
    // opened.
    fs::create_directories(started.output);
    for (const char* name : {"summary.json", "events.jsonl"}) {
      std::ofstream(started.output / name, std::ios::binary) << block;
    }
    // The digests read the files back from disk. That works because each stream above was a
    // temporary, closed at the end of its own statement.
    f.summary_digest = *study::file_digest(started.output / "summary.json");
    f.events_digest = *study::file_digest(started.output / "events.jsonl");
    for (const char* name : {"stdout.txt", "stderr.txt", "cleanup.json"}) {
      // Evidence lies in the study's root with the assignment's id as a prefix, but is entered in
      // the record under its bare name, such as `stdout.txt`.
      const fs::path path = root / (a.id + "." + name);
      std::ofstream(path, std::ios::binary) << block;
      f.evidence[name] = *study::file_digest(path);
    }
    (void)study::create(root / (a.id + ".finish.json"), *study::bytes(f));
  }
  for (auto _ : state) {
    auto rows = store->results();
    if (!rows) return state.SkipWithError(rows.error().message().c_str());
    benchmark::DoNotOptimize(rows);
  }
  // Follows from the study's size given above; another number of cases or repetitions needs
  // another number here.
  state.SetItemsProcessed(state.iterations() * 4'000);
}
BENCHMARK(StudyResults)->Unit(benchmark::kMillisecond);

// ---- the audit of a child's run record ----

// `audit` of one run whose events.jsonl holds 128 MiB of generated-model lines.
void BM_StudyAudit(benchmark::State& state) {
  bench_support::Folder folder("study-audit");
  auto store = study_fixtures::frozen_study(folder.path() / "study", 1, 1);
  if (!store) return state.SkipWithError(store.error().c_str());
  const study::Assignment& assignment = store->assignments().front();
  const std::string& model = store->plan().configuration.model;
  const fs::path run = folder.path() / "run";
  fs::create_directories(run);
  // The summary repeats the task and model of the frozen study, so that the record describes the
  // same assignment that is passed to the audit.
  std::ofstream(run / "summary.json", std::ios::binary)
      << fmt::format(R"({{"task":"{}","model":"{}","reward":1,"outcome":{{"model_usd":0.1,"orwick_usd":0,)"
                     R"("embedding_usd":0,"knowledge":[]}}}})",
                     assignment.task, model);
  // Doubled braces are how `fmt` writes a literal brace; the two single pairs take the model and
  // 600 characters of text. The line break stands in an ordinary literal because a raw one would
  // keep the backslash and the letter.
  const std::string line = fmt::format(
      R"({{"event":"generated","step":7,"generated":{{"model":"{}","usd":0.0012,"input_tokens":1834,)"
      R"("output_tokens":211,"text":"{}"}},"judgment":{{"usd":0.0001}}}})"
      "\n",
      model, std::string(600, 'x'));
  std::size_t size = 0;
  {
    std::ofstream events(run / "events.jsonl", std::ios::binary);
    // Stops at the first line that reaches 128 MiB, so the file exceeds that by less than one
    // line. `size` ends as the exact length and is what the byte rate is computed from.
    for (; size < (std::size_t{128} << 20); size += line.size()) events << line;
  }
  for (auto _ : state) {
    auto finished = pellumbrix::kbstudy::audit(*store, run, assignment);
    benchmark::DoNotOptimize(finished);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_StudyAudit)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the state of a study bundle ----

template <class T>
prospective::Signed<T> bench_sign(const T& record, const nostr::domain::expanded::RelaySigner& signer) {
  // The signature covers the signing tag, one zero byte and the record's canonical JSON, in that
  // order. Canonical form fixes key order and spacing, so equal records give equal digests.
  // Changing a record after this call leaves the signature behind, so records must be complete
  // when they are passed in.
  platform::Sha256 hash;
  hash.update(prospective::signing_tag);
  // The length is given explicitly: a view made from the literal alone would end at the zero byte
  // and be empty, and the separator would not be hashed.
  hash.update(std::string_view("\0", 1));
  hash.update(*nostr::contracts::json::jcs(record.to_json()));
  return {record, signer.pubkey(), signer.sign_digest(hash.finish())};
}

// A reviewed 32-case study (64 trials) retired twice.
void StudyBundleState(benchmark::State& state) {
  // Two different fixed keys: the first signs the plan, the review and the retirements, the second
  // signs the report.
  auto op = nostr::domain::expanded::RelaySigner::from_secret_hex(std::string(63, '0') + "1");
  auto ev = nostr::domain::expanded::RelaySigner::from_secret_hex(std::string(63, '0') + "2");
  // The plan stores this text's digest, and the same string is passed on to the review draft and
  // to `state`, so all three steps speak of the same bytes.
  const std::string text =
      "---\nid: tool.studied\nversion: 1\nkind: tool\ntitle: Title\nsummary: >-\n  A summary.\ntags: [a]\n"
      "applies_when: >-\n  Always.\nstatus: candidate\nauthor: curator\nprovenance:\n  written_from:\n    - reference\n"
      "  cites:\n    - https://example.com\nevidence: []\n---\n\nBody.\n";
  prospective::Frozen f;
  f.v = std::string(prospective::frozen_schema);
  f.candidate_digest = xp_ledger::entry::digest(text);
  f.candidate_id = "tool.studied";
  f.candidate_version = 1;
  f.author = f.operator_ = op->pubkey();
  f.evaluator = ev->pubkey();
  f.configuration_digest = "sha256:" + std::string(64, 'c');
  // Tasks 0 to 15 are development cases and 16 to 31 confirmation cases, each in a group of its
  // own.
  for (int i = 0; i < 32; ++i) {
    f.cases.push_back({fmt::format("task-{}", i), fmt::format("group-{}", i),
                       i < 16 ? study::Partition::Development : study::Partition::Confirmation,
                       "sha256:" + std::string(64, '1'), "sha256:" + std::string(64, '2')});
  }
  // The times rise through the whole story: committed at 1000, trials from 2000 to 3000, report at
  // 4000, review at 5000, retirements at 6000 and 7000, state asked at 8000, and expiry far
  // beyond.
  f.committed_at = 1000;
  f.expires_at = 1'000'000;
  f.max_total_usd = 100;
  f.scope = "bench";
  f.policy_digest = xp_ledger::entry::digest(prospective::policy_text);
  // Signs the plan, so `f` has to be complete here. The report, review and retirements start empty
  // and are added in the order in which each one refers to the one before.
  prospective::Bundle bundle{bench_sign(f, *op), {}, std::nullopt, {}};
  prospective::Report r;
  r.v = std::string(prospective::report_schema);
  r.plan_digest = *bundle.plan.digest();
  r.completed_at = 4000;
  for (const auto& c : f.cases) {
    for (auto arm : {study::Arm::Subject, study::Arm::Baseline}) {
      prospective::Trial t;
      t.task = c.task;
      t.arm = arm;
      t.started_at = 2000;
      t.finished_at = 3000;
      // Only the subject arm names the candidate as loaded; for the baseline the field stays as
      // constructed.
      if (arm == study::Arm::Subject) t.loaded_candidate = f.candidate_digest;
      t.configuration_digest = f.configuration_digest;
      t.workload_digest = c.workload_digest;
      t.environment_digest = c.environment_digest;
      // Every subject trial passes and every baseline trial fails, the clearest possible
      // difference between the arms.
      t.passed = arm == study::Arm::Subject;
      t.charged_usd = 0.5;
      // `observation()` is taken from the trial itself, so it comes after the fields above are
      // set. The digest beside it covers the same observation in canonical form.
      t.receipt = t.observation();
      t.receipt_digest = xp_ledger::entry::digest(*nostr::contracts::json::jcs(t.observation()));
      r.trials.push_back(std::move(t));
    }
  }
  // The runtime cost matches the trials: 32 cases times two arms at 0.5 each is 32.
  r.costs = {{"acquisition_usd", 0.0}, {"setup_usd", 0.0}, {"checks_usd", 0.0}, {"runtime_usd", 32.0}};
  bundle.report = bench_sign(r, *ev);
  auto draft = prospective::review_draft(bundle.plan, bundle.report, text, 5000);
  if (!draft) return state.SkipWithError(draft.error().c_str());
  bundle.review = bench_sign(*draft, *op);
  // Each retirement names the digest of the signed review, so the review must be in the bundle
  // before this loop runs.
  for (std::uint64_t at : {6000, 7000}) {
    bundle.retirements.push_back(bench_sign(
        prospective::Retirement{std::string(prospective::retirement_schema), *bundle.review->digest(), at, "stale"},
        *op));
  }
  for (auto _ : state) {
    auto s = bundle.state(text, 8000, op->pubkey(), ev->pubkey());
    // Any other answer ends the benchmark, so a bundle rejected early is not timed as if it had
    // gone through the whole evaluation.
    if (!s || *s != prospective::State::Retired) return state.SkipWithError("the bundle is not retired");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(StudyBundleState)->Unit(benchmark::kMillisecond);

}  // namespace studies_bench
