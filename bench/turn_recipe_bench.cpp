// The turn recipe's hot paths:
//   a briefing of 8 files of 16,000 characters, 12 entries of 8,000, 100
//   requirements, 6 spans and 200 commands under the 12,000 cap    under 5 ms
//   the usage block of 100,000 steps (generations, decisions,
//   dispatches)                                                    under 200 ms
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=TurnRecipe
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "quorb_delegate/briefing_knowledge.h"
#include "quorb_delegate/delegate/briefing.h"
#include "quorb_delegate/usage.h"

namespace {

namespace dg = quorb_delegate::delegate;
namespace bk = quorb_delegate::briefing_knowledge;
using atif::document::Step;

// The inputs and the knowledge are filled once, before the loop, so the timings cover the build
// alone. The filler far exceeds the limit: the files hold 8 x 16,000 = 128,000 characters and the
// entries 12 x 8,000 = 96,000, against a limit of 12,000.
void BM_TurnRecipeBriefing(benchmark::State& state) {
  dg::BriefingInputs inputs;
  inputs.task = "Make the parser accept trailing commas and keep the error positions exact.";
  inputs.conclusion = "No explorer ran for this request.";
  inputs.directions = "Work in few, large steps.";
  for (int i = 0; i < 8; ++i)
    inputs.files.emplace_back("src/file" + std::to_string(i) + ".rs", 0.9, std::string(16'000, 'f'));
  for (int i = 0; i < 100; ++i) inputs.requirements.emplace_back("requirement " + std::to_string(i), 0.5);
  for (int i = 0; i < 6; ++i)
    inputs.spans.push_back({"cargo test", std::string(2'000, 'o'), static_cast<std::uint64_t>(i), 0.8});
  for (int i = 0; i < 200; ++i) inputs.commands.emplace_back("cargo test --package p" + std::to_string(i), 0);
  inputs.last_output = std::string(1'500, 'l');
  bk::Knowledge knowledge;
  for (int i = 0; i < 12; ++i) {
    knowledge.entries.push_back(
        {"entry." + std::to_string(i), 1, std::string(8'000, 'k'), std::string(64, 'a'), 0.5, 0.9});
  }
  knowledge.flagged = {{"the output is sorted", 0.8}};
  for (auto _ : state) {
    // The briefing is made and destroyed within the pass, so freeing it is timed too.
    // DoNotOptimize keeps the compiler from dropping a result that nothing reads.
    auto briefing = dg::Briefing::build_under_knowing("Lead.\n\n", inputs, knowledge, 12'000);
    benchmark::DoNotOptimize(briefing);
  }
}
BENCHMARK(BM_TurnRecipeBriefing)->Unit(benchmark::kMillisecond);

// The kind of a step follows from i % 3, so the three kinds are interleaved and nearly equal in
// number: 33,334 generations, 33,333 decisions and 33,333 dispatches.
void BM_TurnRecipeUsage(benchmark::State& state) {
  std::vector<Step> steps;
  steps.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) {
    if (i % 3 == 0) {
      Step step = Step::said(atif::document::Source::Agent, "");
      step.tokens = atif::document::Tokens{1'000, 50};
      step.extensions = nlohmann::ordered_json{{"cost_microusd", 1'500}, {"attempts", 1}};
      steps.push_back(std::move(step));
    } else {
      atif::document::Call call;
      call.id = "call-" + std::to_string(i);
      // The schema in call.extra tells the two kinds of call apart. A decision's usage goes into
      // the step's own extensions, while a dispatch carries its cost and usage in call.extra,
      // which must be filled before the call is moved into the step.
      if (i % 3 == 1) {
        call.name = "orwick_recipe_class";
        call.extra = nlohmann::ordered_json{{"schema", "velquarine.decision-call.v1"}};
        Step step = Step::called(std::move(call));
        step.extensions = nlohmann::ordered_json{{"orwick_usage", {{"charge", "priced"}, {"input_tokens", 2'000}}}};
        steps.push_back(std::move(step));
      } else {
        call.name = "delegate";
        call.extra = nlohmann::ordered_json{{"schema", "velquarine.delegate-call.v1"},
                                            {"total_cost_usd", 0.25},
                                            {"capability", "claude"},
                                            {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}};
        steps.push_back(Step::called(std::move(call)));
      }
    }
  }
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    // The counter is read right before and right after the call, so building the steps is left
    // out. The difference is overwritten on each pass, not added up: the reported number is that
    // of the last pass.
    const std::uint64_t before = bench_support::allocations();
    auto block = quorb_delegate::usage::usage(steps, false);
    allocations = bench_support::allocations() - before;
    benchmark::DoNotOptimize(block);
  }
  // Allocations of one call, the block's own included.
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_TurnRecipeUsage)->Unit(benchmark::kMillisecond);

}  // namespace
