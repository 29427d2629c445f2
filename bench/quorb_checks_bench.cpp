// A run's protected checks at their bounds: pinning a local-run suite whose program
// is the largest allowed (128 MiB, read in pieces: the counter shows how much the
// peak memory grew), retaining 4,096 changed files of 2 KiB into an empty folder
// on tmpfs and again over the same snapshots, and judging 1 MiB of suite output.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=QuorbChecks
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_folder.h"
#include "capability/trust.h"
#include "fmt/format.h"
#include "platform/files.h"
#include "quorb/task/artifact.h"
#include "quorb/task/checks.h"
#include "quorb/task/local_checks.h"
#include "quorb/verification.h"
#include "quorb_boundary/snapshot.h"
#include "supervise/supervise.h"

namespace {

namespace fs = std::filesystem;
namespace qv = quorb::verification;
namespace snap = quorb_boundary::snapshot;

// On Linux `ru_maxrss` is in KiB and is a high-water mark: it does not fall when memory is freed.
// A difference of two readings shows only growth beyond every earlier peak of the process.
long checks_bench_peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Creates the suite and its requirements, grows the program to the limit, puts the new digest into
// the plan, and only then times the pinning. The digest must follow the last write, or the plan
// would name other bytes than the file holds.
void QuorbChecksPin128MiBSuite(benchmark::State& state) {
  bench_support::Folder folder("quorb-checks-pin");
  fs::create_directories(folder.path() / "work");
  auto made = quorb::task::local_checks::requirements(folder.path() / "grants", "t1", 1);
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  // The suite program grows to exactly the ceiling, written in pieces; the
  // manifest names the same path, so only the pinned program digest changes.
  const fs::path program = fs::canonical(folder.path() / "grants" / "t1-1.suite.sh");
  {
    // Append mode keeps the script already there at the front. The enclosing block closes the
    // stream, so all bytes are written out before the digest is read.
    std::ofstream out(program, std::ios::binary | std::ios::app);
    const std::string piece(1 << 20, '#');
    std::uint64_t size = fs::file_size(program);
    while (size < 134'217'728) {
      // The last piece is cut to land on the ceiling: a 500-byte script would take 127 full pieces
      // and then one of 1,048,076 bytes.
      const std::size_t n = std::min<std::uint64_t>(piece.size(), 134'217'728 - size);
      out.write(piece.data(), static_cast<std::streamsize>(n));
      size += n;
    }
  }
  auto digest = capability::trust::digest_file(program);
  (*made->plan)["checks"][0]["acceptance"]["suite_digest"] = "sha256:" + digest.value_or("");
  const auto adapters = qv::capability_adapters(capability::trust::Trust::everything());
  // Read after the setup, so memory used to write and digest the program is already below this
  // mark. The counter is 0 when pinning stays under it.
  const long before = checks_bench_peak_kib();
  for (auto _ : state) {
    auto pinned = made->protected_suites(folder.path() / "work", adapters);
    if (!pinned) state.SkipWithError(pinned.error().message().c_str());
  }
  state.counters["peak_growth_kib"] = static_cast<double>(checks_bench_peak_kib() - before);
}
BENCHMARK(QuorbChecksPin128MiBSuite)->Unit(benchmark::kMillisecond);

// Two snapshots of one tree between which every file changes. `work` is initialized from `folder`,
// so `folder` must stay declared before it.
struct RetainWorkspace {
  bench_support::Folder folder{"quorb-checks-retain", true};
  fs::path work = folder.path() / "work";
  snap::Snapshot before;
  snap::Snapshot after;

  RetainWorkspace() {
    for (int d = 0; d < 64; ++d) fs::create_directories(work / fmt::format("d{:02}", d));
    auto write_all = [&](char fill) {
      for (int i = 0; i < 4096; ++i) {
        std::string bytes(2048, fill);
        // The file number makes each file's content distinct within a snapshot. File 65, for
        // example, is d01/f0065.txt and starts with "00000065".
        bytes.replace(0, 8, fmt::format("{:08}", i));
        (void)platform::files::write_atomic(work / fmt::format("d{:02}/f{:04}.txt", i % 64, i), bytes, 0644);
      }
    };
    // Each snapshot has to be observed before the next write. The second fill keeps names and
    // lengths and changes the other 2,040 bytes of each file.
    write_all('a');
    before = snap::Snapshot::observe(work);
    write_all('b');
    after = snap::Snapshot::observe(work);
  }
};

void QuorbChecksRetain4096FilesIntoEmptyFolder(benchmark::State& state) {
  RetainWorkspace space;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new name each round, so a store whose removal failed is not met again. Creating and
    // removing the folder stay outside the timing.
    const fs::path store = space.folder.path() / fmt::format("store{}", round++);
    (void)platform::files::ensure_private_dir(store);
    state.ResumeTiming();
    auto retained = quorb::task::artifact::retain(store, space.before, space.after);
    if (!retained) state.SkipWithError(retained.error().message().c_str());
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(store, ignored);
    state.ResumeTiming();
  }
}
BENCHMARK(QuorbChecksRetain4096FilesIntoEmptyFolder)->Unit(benchmark::kMillisecond);

void QuorbChecksRetain4096FilesAgain(benchmark::State& state) {
  RetainWorkspace space;
  const fs::path store = space.folder.path() / "store";
  (void)platform::files::ensure_private_dir(store);
  // This untimed call fills the store, so the timed ones find the content of both snapshots
  // already retained.
  if (!quorb::task::artifact::retain(store, space.before, space.after)) state.SkipWithError("the first retain failed");
  for (auto _ : state) {
    auto retained = quorb::task::artifact::retain(store, space.before, space.after);
    if (!retained) state.SkipWithError(retained.error().message().c_str());
  }
}
BENCHMARK(QuorbChecksRetain4096FilesAgain)->Unit(benchmark::kMillisecond);

// One suite evidence record whose details carry 1 MiB of findings.
void QuorbChecksJudge1MiBOutput(benchmark::State& state) {
  // The same digest and the same "candidate" go into the check and the evidence, so that the two
  // agree and the output can be judged as passed.
  const std::string digest = "sha256:" + std::string(64, 'a');
  qv::Check check;
  check.id = "local-run";
  check.arguments = {"candidate"};
  check.seconds = 60;
  check.output_bytes = 2 << 20;
  check.acceptance.value = qv::Acceptance::Suite{digest, "candidate"};
  nlohmann::ordered_json findings = nlohmann::ordered_json::array();
  std::size_t size = 0;
  // Counts each finding's text plus one byte for its comma and stops once 1,048,320 bytes are
  // reached; the 256 left over make room for the fields around the list. The 2 MiB output limit
  // above leaves space for the whole record.
  for (int i = 0; size < (1u << 20) - 256; ++i) {
    nlohmann::ordered_json finding = {{"test", fmt::format("suite::case_{}", i)}, {"ok", true}, {"ms", i % 97}};
    size += finding.dump().size() + 1;
    findings.push_back(std::move(finding));
  }
  nlohmann::ordered_json evidence = {{"schema", "velquarine.verification.v1"},
                                     {"suite_digest", digest},
                                     {"input_digest", "candidate"},
                                     {"verdict", "passed"},
                                     {"details", std::move(findings)}};
  supervise::Captured out;
  out.text = evidence.dump();
  out.total = out.text.size();
  const supervise::Captured err;
  const supervise::Ending ending = supervise::Ending::exited(0);
  state.counters["output_bytes"] = static_cast<double>(out.text.size());
  for (auto _ : state) {
    const qv::Judgement judged = qv::judge(check, ending, out, err);
    // Any other verdict marks the run as failed, so the time of an early refusal is not taken for
    // that of a full judgement.
    if (judged.verdict != qv::Verdict::passed) state.SkipWithError(judged.reason.c_str());
    benchmark::DoNotOptimize(judged);
  }
}
BENCHMARK(QuorbChecksJudge1MiBOutput)->Unit(benchmark::kMillisecond);

}  // namespace
