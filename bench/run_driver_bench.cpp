// The benchmark run's own output: one loop event through `Both` (the terminal
// printer to /dev/null, then `events.jsonl`) for a "ran" event with 12,000
// characters of output and for a "generated" event, and the records of a
// 1,000-step run (started event, three events a step, ended, summary.json,
// verified event) written from scratch.
//
//   build-bench/bench/pellumbrix_bench --benchmark_filter=RunDriver
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "pellumbrix/go.h"
#include "pellumbrix/show.h"
#include "platform/json_text.h"

namespace {

namespace fs = std::filesystem;
namespace run = pellumbrix_loop::run;
namespace models = pellumbrix_loop::models;

// `mkdtemp` overwrites the six X characters in place, so the pattern has to be a writable string
// that ends in them. The caller owns the new folder and removes it.
fs::path driver_bench_folder() {
  std::string pattern = (fs::temp_directory_path() / "run-driver-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

run::Event ran_event() {
  std::string output;
  while (output.size() < 12'000) output += "compiling module " + std::to_string(output.size()) + " ... ok\n";
  // The loop adds whole lines and usually overshoots; the cut makes the output exactly 12,000
  // characters, whatever the line length.
  output.resize(12'000);
  return run::Event{run::Event::Ran{7, {"make -j2 all && ./run_tests --verbose", 0, false, 12.5, output}}};
}

run::Event generated_event() {
  models::NextAction action;
  action.rationale = std::string(600, 'r');
  action.commands = {"pytest -q tests/", "git diff --stat"};
  action.view = {"src/app.py", "tests/test_app.py"};
  models::Generated generated;
  generated.action = action;
  generated.model = "gpt-6.1-sol";
  generated.prompt_tokens = 24'000;
  generated.completion_tokens = 900;
  generated.usd = 0.0312;
  generated.milliseconds = 8'400;
  return run::Event{run::Event::Generated{7, 96'000, generated}};
}

// The order of the members matters, because they are initialised in the order of declaration: the
// folder must exist before `record` creates its file there, and `both` is built from `terminal`
// and `record`, which therefore come before it.
struct Printer {
  fs::path dir = driver_bench_folder();
  std::FILE* null = std::fopen("/dev/null", "w");
  pellumbrix::show::Terminal terminal;
  pellumbrix::show::Record record = *pellumbrix::show::Record::create(dir / "events.jsonl");
  pellumbrix::show::Both both{terminal, record};

  Printer() {
    terminal.out = null;
    terminal.color = true;
  }
  // Members are destroyed after this body, so `record` outlives its folder for a moment. POSIX
  // allows a file to be removed while it is still open.
  ~Printer() {
    std::fclose(null);
    fs::remove_all(dir);
  }
};

// The printer and the event are made before the loop, so creating the folder and opening the log
// are not part of the measured time.
void BM_RunDriverBothRan(benchmark::State& state) {
  Printer printer;
  const run::Event event = ran_event();
  for (auto _ : state) printer.both.event(event, 61.0);
}
BENCHMARK(BM_RunDriverBothRan)->Unit(benchmark::kMicrosecond);

void BM_RunDriverBothGenerated(benchmark::State& state) {
  Printer printer;
  const run::Event event = generated_event();
  for (auto _ : state) printer.both.event(event, 61.0);
}
BENCHMARK(BM_RunDriverBothGenerated)->Unit(benchmark::kMicrosecond);

// An iteration hands 3,003 entries to the record: one started, 1,000 times three step events, one
// ended and one verified, besides the summary file. The events are built once and reused, so the
// loop pays for writing them and not for filling them in.
void BM_RunDriverThousandStepRecords(benchmark::State& state) {
  pellumbrix::Options options;
  options.task = "hello";
  options.kb = "off";
  pellumbrix::KnowledgeState knowledge;
  knowledge.decision = nlohmann::ordered_json{{"base_url", "https://api.example"}, {"model", "orwick-latest"}};
  // Holds the address of `knowledge`, which must stay alive and in place for as long as `facts` is
  // used.
  const pellumbrix::RunFacts facts{"bridge", &knowledge};
  models::Judgment judgment;
  judgment.answers = {{"done", 0.2}, {"stuck", 0.1}, {"tests_pass", 0.4}};
  judgment.usd = 0.0001;
  const run::Event judged{run::Event::Judged{1, judgment}};
  const run::Event generated = generated_event();
  const run::Event ran = ran_event();
  pellumbrix_loop::state::State final_state;
  run::Outcome outcome;
  outcome.steps = 1'000;
  const run::Event ended{run::Event::Ended{outcome}};
  pellumbrix::tbench::Task task;
  const auto verdict = pellumbrix::tbench::Verdict::unknown("no reward file", std::string(4'500, 'v'));

  const fs::path dir = driver_bench_folder();
  for (auto _ : state) {
    auto record = *pellumbrix::show::Record::create(dir / "events.jsonl");
    record.write(pellumbrix::started_event(options, facts));
    for (int step = 0; step < 1'000; ++step) {
      record.event(judged, step);
      record.event(generated, step);
      record.event(ran, step);
    }
    record.event(ended, 1'000);
    // Carries pointers to the task, state, outcome and verdict. All four are declared before the
    // loop, so they outlive each `finish` made from them.
    const pellumbrix::Finish finish{&task, "pellumbrix-hello-1", "img", &final_state, &outcome, &verdict, {}};
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the verified event is written. Truncating drops the summary of the iteration before.
    std::ofstream(dir / "summary.json", std::ios::trunc)
        << platform::json::pretty(pellumbrix::summary(options, facts, finish));
    record.write(pellumbrix::verified_event(verdict));
  }
  // Removal waits until the loop has ended, which keeps it out of the timing.
  fs::remove_all(dir);
}
BENCHMARK(BM_RunDriverThousandStepRecords)->Unit(benchmark::kMillisecond);

}  // namespace
