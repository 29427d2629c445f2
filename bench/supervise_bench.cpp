// Starting and reaping a trivial program through the supervisor, against a bare
// posix_spawn + waitpid of the same program (the one place outside the supervisor
// that starts a process: it is the yardstick).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include "supervise/job.h"

extern char** environ;

namespace {

void BM_BareSpawn(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BareSpawn)->Iterations(200)->Unit(benchmark::kMicrosecond);

// The default limits: time-out, output caps and the default memory cap.
void BM_JobRun(benchmark::State& state) {
  const supervise::job::Job job("/bin/true");
  for (auto _ : state) {
    auto ended = job.run();
    if (!ended.ending.success()) {
      state.SkipWithError(ended.ending.display().c_str());
      break;
    }
    benchmark::DoNotOptimize(ended);
  }
}
BENCHMARK(BM_JobRun)->Iterations(200)->Unit(benchmark::kMicrosecond);

// Without a memory cap: no handshake and no watch.
void BM_JobRunNoMemoryCap(benchmark::State& state) {
  supervise::job::Job job("/bin/true");
  job.limits.memory = std::nullopt;
  for (auto _ : state) {
    auto ended = job.run();
    if (!ended.ending.success()) {
      state.SkipWithError(ended.ending.display().c_str());
      break;
    }
    benchmark::DoNotOptimize(ended);
  }
}
BENCHMARK(BM_JobRunNoMemoryCap)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
