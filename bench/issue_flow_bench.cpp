// The issue flow's readers of git and formatter output at their sizes: git's
// name-status and numeric summaries of 20,000 files read into file changes (target:
// under 50 ms), and 50 MB of `cargo fmt --check` output in 20,000 blocks cut down to
// a change of 500 paths (target: under 300 ms, one pass).
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=IssueFlow
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "quorb/issue/run.h"

namespace {

namespace issue_run = quorb::task::issue_run;

void BM_IssueFlowChangedBy20000Files(benchmark::State& state) {
  std::string name_status;
  std::string numstat;
  for (int i = 0; i < 20'000; ++i) {
    const std::string path = fmt::format("crates/part{}/src/module_{}.rs", i % 97, i);
    name_status += fmt::format(
        "{}\t{}\n", "AMDR"[i % 4] == 'R' ? std::string("R100\told.rs") : std::string(1, "AMDR"[i % 4]), path);
    numstat += fmt::format("{}\t{}\t{}\n", i % 50, i % 7, path);
  }
  for (auto _ : state) {
    auto changes = issue_run::read_changes(name_status, numstat);
    benchmark::DoNotOptimize(changes.data());
  }
}
BENCHMARK(BM_IssueFlowChangedBy20000Files)->Unit(benchmark::kMillisecond);

void BM_IssueFlowFmtDrift50MB(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int i = 0; i < 500; ++i) paths.push_back(fmt::format("src/changed_{}.rs", i));
  std::string output;
  const std::string body(2'550, 'x');
  for (int i = 0; i < 20'000; ++i) {
    const std::string file = i % 40 == 0 ? fmt::format("/home/u/r/src/changed_{}.rs", i / 40)
                                         : fmt::format("/home/u/r/src/other_{}.rs", i);
    output += fmt::format("Diff in {}:{}:\n {}\n-{}\n+{}\n", file, i, body.substr(0, 850), body.substr(0, 850),
                          body.substr(0, 840));
  }
  for (auto _ : state) {
    auto drift = issue_run::fmt_drift_in_change(output, paths);
    benchmark::DoNotOptimize(drift.text.data());
  }
  state.counters["MB"] = static_cast<double>(output.size()) / 1e6;
}
BENCHMARK(BM_IssueFlowFmtDrift50MB)->Unit(benchmark::kMillisecond);

}  // namespace
