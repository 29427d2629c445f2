// The delegate base's hot paths:
//   Setting::yes after the calibration load     under 50 ns, no allocation
//   a begin/end pair with a 1 KiB output          under 5 us
//   Scope::readable of a six-segment path         under 10 us
//   ops::list of a 10,000-entry tree, depth 3     under 15 ms (entry bound 2,000)
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=Delegate
//
// The threshold benchmark counts the allocations made on its thread
// (allocation_counter.h); "allocations" is reported per call and must stay 0.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "bench_folder.h"
#include "quorb_delegate/calibration.h"
#include "quorb_delegate/decision.h"
#include "quorb_delegate/ops.h"
#include "quorb_delegate/record.h"

namespace {

namespace dec = quorb_delegate::decision;
namespace rec = quorb_delegate::record;
namespace ops = quorb_delegate::ops;
using Json = nlohmann::ordered_json;

void DelegateSettingYes(benchmark::State& state) {
  (void)quorb_delegate::calibration::current();  // the load happens once, before the loop
  double probability = 0.42;
  const std::uint64_t before = bench_support::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(probability);
    bool yes = dec::evidence_edit_target.yes(probability);
    benchmark::DoNotOptimize(yes);
  }
  state.counters["allocations"] = benchmark::Counter(static_cast<double>(bench_support::allocations() - before),
                                                     benchmark::Counter::kAvgIterations);
}
BENCHMARK(DelegateSettingYes);

// The output is handed over as a component hands it (a value of its own, moved in);
// copies of it are made outside the timed loop.
void DelegateBeginEndWithOutput(benchmark::State& state) {
  Json output = Json::object();
  for (int i = 0; output.dump().size() < 1024; ++i) output["line_" + std::to_string(i)] = std::string(40, 'x');
  const auto implementation = rec::Implementation::make("host.operation", "typed operations v1", Json::object());
  const rec::Start start = rec::Start::make("host.operation", implementation).named("op_0").effect("observe");
  constexpr std::size_t batch = 4096;
  std::vector<Json> outputs;
  rec::Recorder recorder;
  std::size_t used = batch;
  std::uint64_t untimed = 0;  // allocations of the copies and fresh records
  const std::uint64_t before = bench_support::allocations();
  for (auto _ : state) {
    if (used == batch) {  // fresh copies and a fresh record, untimed
      state.PauseTiming();
      const std::uint64_t paused = bench_support::allocations();
      outputs.assign(batch, output);
      recorder = rec::Recorder();
      used = 0;
      untimed += bench_support::allocations() - paused;
      state.ResumeTiming();
    }
    const std::string id = recorder.begin(start);
    recorder.end(id,
                 rec::Finish::make(rec::Outcome::completed).output(std::move(outputs[used++])).cost(rec::Cost::none()));
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(bench_support::allocations() - before - untimed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(DelegateBeginEndWithOutput);

void DelegateScopeReadable(benchmark::State& state) {
  bench_support::Folder folder("delegate-scope");
  std::filesystem::create_directories(folder.path() / "a/b/c/d/e");
  std::ofstream(folder.path() / "a/b/c/d/e/f.txt") << "x";
  const ops::Scope scope = ops::Scope::make(folder.path(), std::nullopt);
  for (auto _ : state) {
    auto resolved = scope.readable("a/b/c/d/e/f.txt");
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(DelegateScopeReadable);

void DelegateListTenThousand(benchmark::State& state) {
  bench_support::Folder folder("delegate-list");
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      // Joined by appending: g++ 12 misreads `"d" + std::to_string(a)` as an overflow.
      const auto dir = folder.path() / std::string("d").append(std::to_string(a)) /
                       std::string("s").append(std::to_string(b));
      std::filesystem::create_directories(dir);
      for (int f = 0; f < 100; ++f) std::ofstream(dir / ("file_" + std::to_string(f) + ".py"));
    }
  }
  for (auto _ : state) {
    ops::Listing listing = ops::list(folder.path(), ".", 3, 2'000, ops::ListFilter::all);
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(DelegateListTenThousand)->Unit(benchmark::kMillisecond);

}  // namespace
