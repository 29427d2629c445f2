// Starting and reaping a trivial program through the supervisor, against a bare
// posix_spawn + waitpid of the same program (the one place outside the supervisor
// that starts a process: it is the yardstick).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "supervise/job.h"

extern char** environ;

namespace {

bool bare_spawn() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return true;
}

void BM_BareSpawn(benchmark::State& state) {
  for (auto _ : state) {
    if (!bare_spawn()) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
  }
}
BENCHMARK(BM_BareSpawn)->Iterations(200)->Unit(benchmark::kMicrosecond);

// The default limits: time-out, output caps and the default memory cap.
// Runs `job` once per iteration; a failed run ends the benchmark with its ending.
void run_job(benchmark::State& state, const supervise::job::Job& job) {
  for (auto _ : state) {
    auto ended = job.run();
    if (!ended.ending.success()) {
      state.SkipWithError(ended.ending.display().c_str());
      break;
    }
    benchmark::DoNotOptimize(ended);
  }
}

void BM_JobRun(benchmark::State& state) { run_job(state, supervise::job::Job("/bin/true")); }
BENCHMARK(BM_JobRun)->Iterations(200)->Unit(benchmark::kMicrosecond);

// Without a memory cap: no handshake and no watch.
void BM_JobRunNoMemoryCap(benchmark::State& state) {
  supervise::job::Job job("/bin/true");
  job.limits.memory = std::nullopt;
  run_job(state, job);
}
BENCHMARK(BM_JobRunNoMemoryCap)->Iterations(200)->Unit(benchmark::kMicrosecond);

// Both starts in turns, so that the machine's changing load weighs on both alike:
// the reported time is the supervised start's, `ratio` its cost over the bare one.
void BM_JobRunOverBareSpawn(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const supervise::job::Job job("/bin/true");
  Clock::duration bare{};
  Clock::duration supervised{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool spawned = bare_spawn();
    const auto t1 = Clock::now();
    const auto ended = job.run();
    const auto t2 = Clock::now();
    if (!spawned || !ended.ending.success()) {
      state.SkipWithError("a start failed");
      break;
    }
    bare += t1 - t0;
    supervised += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["job_us"] = std::chrono::duration<double, std::micro>(supervised).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(supervised).count() /
                            std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_JobRunOverBareSpawn)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
