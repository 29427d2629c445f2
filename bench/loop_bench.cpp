// The step loop's own work: one step late in a run with a full view and a large
// transcript (model, decision service and commands answer at once), the
// transcript's next section on a log near its bound, and the capped child run
// draining a chatty program.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pellumbrix_loop/env.h"
#include "pellumbrix_loop/run.h"
#include "pellumbrix_loop/transcript.h"
#include "quorb_delegate/session.h"
#include "quorb_sdk/hooks.h"

namespace {

namespace env = pellumbrix_loop::env;
namespace models = pellumbrix_loop::models;
namespace run = pellumbrix_loop::run;
namespace state = pellumbrix_loop::state;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 12;
constexpr std::size_t kFileChars = 40'000;

// Files and command output held in memory; every command answers at once.
class MemoryEnv final : public env::Env {
 public:
  std::map<std::string, std::string> files;
  std::string output = std::string(6000, 'o');
  state::CommandResult run(std::string_view command, std::chrono::seconds) override {
    return state::CommandResult{std::string(command), 0, false, 0.01, output};
  }
  std::optional<std::string> read(std::string_view path) override {
    auto found = files.find(std::string(path));
    if (found == files.end()) return std::nullopt;
    return found->second;
  }
};

// Replies with one new command and the whole view; notes when each call starts.
class InstantGenerator final : public models::Generate {
 public:
  std::vector<std::string> view;
  std::vector<Clock::time_point> starts;
  std::vector<std::size_t> prompt_bytes;
  models::Generated generate(std::string_view, std::string_view prompt) override {
    starts.push_back(Clock::now());
    prompt_bytes.push_back(prompt.size());
    models::NextAction action;
    action.rationale = "continue the work on the task";
    action.commands = {"make step-" + std::to_string(starts.size())};
    action.view = view;
    models::Generated out;
    out.action = std::move(action);
    out.usd = 0.001;
    out.known_usd = 0.001;
    return out;
  }
};

class InstantJudge final : public models::Judge {
 public:
  models::Judgment judge(const models::QuestionSet&, const nlohmann::ordered_json&) override {
    models::Judgment out;
    out.answers = {{"done", 0.2}, {"progress", 0.7}, {"repeating", 0.1}};
    out.usd = 0.0001;
    return out;
  }
};

class NoObserver final : public run::Observer {
 public:
  void event(const run::Event&, double) override {}
};

// The time of step `steps`: from the start of the step before's generation to the
// start of its own, less nothing (the model answers at once), so it is the loop's
// own work of one whole step.
void loop_step_time(benchmark::State& bench, std::uint64_t steps) {
  auto memory = std::make_shared<MemoryEnv>();
  std::vector<std::string> view;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "/app/src/file" + std::to_string(i) + ".py";
    memory->files[path] = std::string(kFileChars, static_cast<char>('a' + i));
    view.push_back(path);
  }
  const models::QuestionSet questions = models::question_set();
  const models::QuestionSet route = models::route_set();
  run::Limits limits;
  limits.max_steps = steps;
  limits.max_usd = 100;
  limits.command_seconds = 30;
  limits.max_bad_replies = 3;
  limits.max_idle_replies = 3;
  std::size_t transcript_bytes = 0;
  std::size_t largest_bytes = 0;
  // A step's own work over the last 100 steps: steadier than one step on a loaded machine.
  double recent_seconds = 0;
  for (auto _ : bench) {
    InstantGenerator generator;
    generator.view = view;
    InstantJudge judge;
    NoObserver observer;
    env::Hooked hooked(memory, std::move(*quorb_sdk::hooks::Hooks::make(
                                   {}, 4000, 32000, quorb_delegate::session::HookBackend::QuorbLoop)));
    run::Crew crew{generator, judge, questions, route, nullptr, nullptr};
    state::State start;
    start.task = std::string(3000, 't');
    start.environment = "Debian 12 container";
    const run::Finished finished = run::run(start, "Solve the task.", hooked, crew, limits, observer);
    benchmark::DoNotOptimize(finished);
    const auto& starts = generator.starts;
    if (starts.size() < steps) {
      bench.SkipWithError("the run ended early");
      return;
    }
    bench.SetIterationTime(std::chrono::duration<double>(starts[steps - 1] - starts[steps - 2]).count());
    transcript_bytes = generator.prompt_bytes[steps - 1];
    largest_bytes = *std::max_element(generator.prompt_bytes.begin(), generator.prompt_bytes.end());
    const std::size_t recent = std::min<std::size_t>(100, steps - 1);
    recent_seconds += std::chrono::duration<double>(starts[steps - 1] - starts[steps - 1 - recent]).count() /
                      static_cast<double>(recent);
  }
  bench.counters["prompt_bytes_at_the_step"] = static_cast<double>(transcript_bytes);
  bench.counters["largest_prompt_bytes"] = static_cast<double>(largest_bytes);
  bench.counters["mean_of_last_100_steps_us"] = recent_seconds * 1e6 / static_cast<double>(bench.iterations());
}

void BM_LoopStepFifty(benchmark::State& bench) { loop_step_time(bench, 50); }
BENCHMARK(BM_LoopStepFifty)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

// The same late in a long run: a step's own work stays what it is at step 50.
void BM_LoopStepThousand(benchmark::State& bench) { loop_step_time(bench, 1000); }
BENCHMARK(BM_LoopStepThousand)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

// Long runs: the summarised history alone outgrows the transcript's bound, and a
// step's own work and the prompt's size stay what they are at step 1,000.
void BM_LoopStepFiveThousand(benchmark::State& bench) { loop_step_time(bench, 5000); }
BENCHMARK(BM_LoopStepFiveThousand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

void BM_LoopStepTenThousand(benchmark::State& bench) { loop_step_time(bench, 10000); }
BENCHMARK(BM_LoopStepTenThousand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

// `Transcript::next` on a log of about 590,000 bytes with one new step.
void BM_TranscriptNext(benchmark::State& bench) {
  state::State s;
  s.task = std::string(4000, 't');
  s.environment = "env";
  for (int i = 0; i < kFiles; ++i) s.files.push_back({"f" + std::to_string(i), std::string(kFileChars, 'x')});
  pellumbrix_loop::transcript::Transcript log;
  std::uint64_t step = 1;
  (void)log.next(s, {"Solve.", "- judged", std::nullopt, step, true});
  while (log.text.size() < 590'000) {
    s.actions.push_back(
        state::Action{step, "why", {state::CommandResult{"make", 0, false, 0.1, std::string(1000, 'o')}}, {}});
    ++step;
    (void)log.next(s, {"Solve.", "- judged", std::nullopt, step, true});
  }
  s.actions.push_back(state::Action{step, "why", {state::CommandResult{"make", 0, false, 0.1, "done"}}, {}});
  ++step;
  // Each round starts from the same log, kept in one buffer as the loop keeps it.
  pellumbrix_loop::transcript::Transcript copy = log;
  copy.text.reserve(log.text.capacity());
  for (auto _ : bench) {
    bench.PauseTiming();
    copy.text.assign(log.text);
    copy.files_shown = log.files_shown;
    copy.tests_shown = log.tests_shown;
    copy.steps_written = log.steps_written;
    copy.messages_written = log.messages_written;
    bench.ResumeTiming();
    const std::string& text = copy.next(s, {"Solve.", "- judged", std::nullopt, step, true});
    benchmark::DoNotOptimize(text.data());
  }
  bench.counters["log_bytes"] = static_cast<double>(log.text.size());
}
BENCHMARK(BM_TranscriptNext)->Unit(benchmark::kMicrosecond);

// Resident bytes of this process now.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// `execute` draining 1 GiB from a chatty child, with the growth of this process's
// resident memory while it runs (sampled every millisecond).
void BM_ExecuteDrain(benchmark::State& bench) {
  constexpr std::size_t kBytes = std::size_t{1} << 30;
  std::size_t growth = 0;
  for (auto _ : bench) {
    const std::size_t before = resident_bytes();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{before};
    std::thread sampler([&] {
      while (!done.load()) {
        const std::size_t now = resident_bytes();
        if (now > peak.load()) peak.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    platform::process::Command command("/bin/sh");
    command.arg("-c").arg("head -c " + std::to_string(kBytes) + " /dev/zero");
    env::Execution how;
    how.input = "x\n";
    const env::Executed ran = env::execute(std::move(command), how);
    done.store(true);
    sampler.join();
    if (ran.out.total != kBytes) {
      bench.SkipWithError("the child's output was not drained");
      break;
    }
    growth = std::max(growth, peak.load() - before);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * kBytes));
  bench.counters["rss_growth_bytes"] = static_cast<double>(growth);
}
BENCHMARK(BM_ExecuteDrain)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
