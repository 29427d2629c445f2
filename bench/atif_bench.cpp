// Trajectory log throughput: appending steps with one full flush per line, and
// reading a 100,000-step log back (target: under one second).
//
//   build-bench-h5/bench/pellumbrix_bench --benchmark_filter=TrajectoryLog
//
// The log is written in the working folder's file system (set ATIF_BENCH_DIR to
// choose another), since a temporary folder in memory would make every flush free.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "atif/document.h"
#include "atif/log.h"
#include "platform/append.h"

namespace {

using namespace atif;
using Json = nlohmann::ordered_json;

// Shared by both benchmarks: the number of steps appended in one pass, and the length of the log
// that is read back.
constexpr std::size_t steps_per_log = 100'000;

// The process id keeps runs going on at the same time apart. Both benchmarks of one process get
// the same path, which works because each removes the folder when it ends.
std::filesystem::path bench_dir() {
  const char* dir = std::getenv("ATIF_BENCH_DIR");
  auto path = std::filesystem::path(dir != nullptr ? dir : ".") / ("atif-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(path);
  return path;
}

// A mix of what a run records: model turns with tokens, shell calls with output,
// and host notes.
document::Step sample_step(std::size_t i) {
  // The index alone decides the step, so both benchmarks see the same sequence. For example, step
  // 150 is a model turn (150 % 3 is 0) with 1200 + 50 = 1250 as its first token figure, and step
  // 151 is the shell call call_151.
  switch (i % 3) {
    case 0: {
      auto s = document::Step::said(document::Source::Agent, "I will look at the failing test and fix the parser.")
                   .by("model-large");
      s.tokens = document::Tokens{1200 + i % 100, 85};
      s.milliseconds = 2300;
      return s;
    }
    case 1: {
      document::Call c;
      c.id = "call_" + std::to_string(i);
      c.name = "shell";
      c.arguments = Json{{"workdir", "/work/repo"}, {"command", "grep -rn parse_number src/ | head -20"}};
      c.output = "src/json.cpp:120: bool parse_number(Value& out) {\nsrc/json.cpp:340:   return parse_number(out);\n";
      c.milliseconds = 41;
      return document::Step::called(std::move(c));
    }
    default:
      // A note has no text of its own; what it records is carried in the attached "effect" object.
      return document::Step::said(document::Source::System, "")
          .noting("effect", Json{{"kind", "write"}, {"path", "src/json.cpp"}, {"bytes", 5321}});
  }
}

const document::Session session = document::Session::opening("task-1-1", "model-large", "pellumbrix-repository",
                                                             "/work/repo", "1.0.0");

void BM_TrajectoryLogAppendDurable(benchmark::State& state) {
  const auto dir = bench_dir();
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  std::vector<document::Step> steps;
  // The steps are built before the loop, so that only creating the log and appending to it are
  // timed.
  for (std::size_t i = 0; i < count; ++i) steps.push_back(sample_step(i));
  std::size_t run = 0;
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    // The running number gives each iteration a file name of its own.
    const auto path = dir / ("append-" + std::to_string(run++) + ".atif.jsonl");
    auto log = log::Log::create_at(path, session);
    if (!log) state.SkipWithError(log.error().message().c_str());
    for (const auto& step : steps) {
      if (auto r = log->append(step); !r) state.SkipWithError(r.error().message().c_str());
    }
    // Reading the size and deleting the file are kept out of the measured time. The size has to be
    // taken before the removal.
    state.PauseTiming();
    bytes = std::filesystem::file_size(path);
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  // The flag multiplies the count by the iterations and divides by the elapsed time, which gives
  // steps per second over the whole run.
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(count),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes_per_step"] = static_cast<double>(bytes) / static_cast<double>(count);
  std::filesystem::remove_all(dir);
}
// One iteration already makes 100,000 flushed appends, so it is not repeated. Real time is used
// because waiting for the disk costs hardly any processor time and would otherwise vanish from the
// result.
BENCHMARK(BM_TrajectoryLogAppendDurable)
    ->Arg(steps_per_log)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_TrajectoryLogRead(benchmark::State& state) {
  const auto dir = bench_dir();
  const auto path = dir / "read.atif.jsonl";
  {
    // Written in one go; durability is not what this measures.
    std::string text = R"({"record":"session","schema_version":"ATIF-v1.8","at":0,"session":)" +
                       document::compact(session.to_json()) + "}\n";
    // The log text is put together by hand, one session record and then one step record per line,
    // so this wrapping must stay in step with the form that log::read accepts.
    for (std::size_t i = 0; i < steps_per_log; ++i) {
      text += R"({"record":"step","step":)";
      sample_step(i).append_compact(text);
      text += "}\n";
    }
    auto file = platform::append::create_new(path);
    // The whole text goes out in a single append, which spares the set-up a flush for each step.
    if (!file || !platform::append::append_durable(*file, text)) state.SkipWithError("cannot write the log");
  }
  std::size_t read_steps = 0;
  for (auto _ : state) {
    auto rec = log::read(path);
    if (!rec) state.SkipWithError(rec.error().message().c_str());
    // Taken from what was parsed and not from the constant, so the rate reflects the steps really
    // read.
    read_steps = rec->steps.size();
    benchmark::DoNotOptimize(rec);
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(read_steps),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  // The file must still exist here, so the folder is removed only after this.
  state.counters["bytes_per_step"] = static_cast<double>(std::filesystem::file_size(path)) /
                                     static_cast<double>(steps_per_log);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TrajectoryLogRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
