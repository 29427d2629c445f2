#pragma once
// Times a program's start beside a trivial one under the same load: each iteration
// runs `trivial` (a start of /bin/true), then `own`, and times each; the iteration
// time is `own`'s, "bin_true_ms" the trivial start's mean and "over_bin_true_ms"
// what `own` adds to a process start. Either failing ends the benchmark with an
// error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace bench_support {

inline void time_beside_true(benchmark::State& state, const std::function<bool()>& trivial,
                             const std::function<bool()>& own) {
  using Clock = std::chrono::steady_clock;
  Clock::duration trivial_time{};
  Clock::duration own_time{};
  for (auto _ : state) {
    const auto before = Clock::now();
    const bool ran_trivial = trivial();
    const auto between = Clock::now();
    const bool ran_own = own();
    const auto after = Clock::now();
    if (!ran_trivial || !ran_own) {
      state.SkipWithError("the program did not run to its answer");
      break;
    }
    trivial_time += between - before;
    own_time += after - between;
    state.SetIterationTime(std::chrono::duration<double>(after - between).count());
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double trivial_ms = std::chrono::duration<double, std::milli>(trivial_time).count() / n;
  state.counters["bin_true_ms"] = trivial_ms;
  state.counters["over_bin_true_ms"] = std::chrono::duration<double, std::milli>(own_time).count() / n - trivial_ms;
}

}  // namespace bench_support
