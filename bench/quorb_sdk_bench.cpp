// The hook layer's hot paths: the command floors over a long shell command, one
// PreToolUse call fired through the standard registry with a worktree guard
// (three floors, each on a thread of its own), and the fence's reading of a long
// script that passes, at two sizes to show that the time grows with the script.
//
//   build-bench/bench/pellumbrix_bench --benchmark_filter='Floors|HeldHooks|FenceScript'
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "quorb_sdk/agent_hooks.h"
#include "quorb_sdk/checkout_guard.h"
#include "quorb_sdk/floors.h"
#include "quorb_sdk/hooks.h"

namespace {

// About 4 KB: 50 simple commands, none of them held.
std::string long_command() {
  std::string text;
  for (int i = 0; i < 50; ++i) {
    if (i > 0) text += i % 3 == 0 ? " && " : "; ";
    text += "grep -rn \"needle_" + std::to_string(i) + "\" src/module_" + std::to_string(i) +
            "/some_file_name.cpp --include='*.cpp' --color=never";
  }
  return text;
}

void BM_FloorsClassifyLongCommand(benchmark::State& state) {
  const nlohmann::ordered_json input = {{"command", long_command()}};
  for (auto _ : state) {
    auto held = quorb_sdk::floors::classify("Bash", input);
    benchmark::DoNotOptimize(held);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input["command"].get<std::string>().size()));
}
BENCHMARK(BM_FloorsClassifyLongCommand);

void BM_HeldHooksFirePreToolUse(benchmark::State& state) {
  auto hooks = quorb_sdk::hooks::Hooks::make(
      quorb_sdk::floors::held_registry(quorb_sdk::worktree::Guard::writes("/tmp/bench/.quorb/worktrees/w")), 4000,
      32000, quorb_sdk::agent_hooks::HookBackend::QuorbLoop);
  const auto call = quorb_sdk::events::Call::of_tool(quorb_sdk::events::Event::PreToolUse, "Run",
                                                     nlohmann::ordered_json{{"command", "cargo test --all && ls"}});
  for (auto _ : state) {
    auto applied = hooks->fire(call);
    benchmark::DoNotOptimize(applied);
  }
}
BENCHMARK(BM_HeldHooksFirePreToolUse)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

// `copies` times 64 KB: 1,000 segments and 100 assignments per copy, none refused.
std::string long_script(int copies) {
  std::string text;
  for (int copy = 0; copy < copies; ++copy) {
    for (int i = 0; i < 1000; ++i) {
      const std::string n = std::to_string(i);
      if (i % 10 == 0) text += "OUT_" + n + "=build/out_" + n + ".txt; ";
      text += "grep -rn 'needle_" + n + "' src/module_" + n + "/source_file.cpp > $OUT_" + std::to_string(i - i % 10) +
              "\n";
    }
  }
  return text;
}

void BM_FenceScriptThatPasses(benchmark::State& state) {
  const std::string script = long_script(static_cast<int>(state.range(0)));
  const auto boundary = quorb_sdk::checkout_guard::Boundary::around("/r/.quorb/worktrees/w");
  if (!boundary || boundary->run_refusal(script, "/r/.quorb/worktrees/w")) {
    state.SkipWithError("the script should pass");
    return;
  }
  for (auto _ : state) {
    auto refusal = boundary->run_refusal(script, "/r/.quorb/worktrees/w");
    benchmark::DoNotOptimize(refusal);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(script.size()));
}
BENCHMARK(BM_FenceScriptThatPasses)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
