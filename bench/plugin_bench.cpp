// The plugin engine: the interpreter's speed on a counted loop, how soon a spinning
// guest stops after its cancel flag, reading and lowering the three evidence guests,
// and the code search guest over large grants, beside its floor: `grep -rn -i` for
// the same patterns over the same files written to disk.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=Plugin
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "bench_folder.h"
#include "plugin/engine.h"
#include "plugin/wasm.h"
#include "quorb_delegate/guests.h"
#include "supervise/job.h"

namespace {

using Json = nlohmann::ordered_json;

std::span<const std::uint8_t> plugin_bench_bytes(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Ten instructions a round: 10^8 rounds are 10^9 metered instructions.
const std::string kCountedLoop = R"((module
  (func (export "count") (param $n i32) (result i32) (local $sum i32)
    (loop $l
      (local.set $sum (i32.add (local.get $sum) (local.get $n)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $l (i32.ne (local.get $n) (i32.const 0))))
    (local.get $sum)))
)";

void PluginInterpreterCountedLoop(benchmark::State& state) {
  auto module = plugin::wasm::Module::compile(plugin_bench_bytes(kCountedLoop)).value();
  plugin::wasm::Engine engine;
  for (auto _ : state) {
    plugin::wasm::Store store(engine);
    store.set_fuel(UINT64_MAX);
    (void)store.instantiate(plugin::wasm::Linker(), module);
    const auto count = store.exported_function("count", {{plugin::wasm::ValType::i32}, {plugin::wasm::ValType::i32}});
    auto result = store.call(*count, std::vector<std::uint64_t>{100'000'000});
    benchmark::DoNotOptimize(result);
    state.counters["instructions"] = static_cast<double>(UINT64_MAX - store.fuel());
  }
}
BENCHMARK(PluginInterpreterCountedLoop)->Unit(benchmark::kMillisecond)->Iterations(3);

// A guest that spins until stopped; the time from raising its cancel flag to the
// run's end.
void PluginCancelLatency(benchmark::State& state) {
  const std::string spinner = R"((module (memory (export "memory") 1)
    (func (export "vq_alloc") (param i32) (result i32) (i32.const 1024))
    (func (export "vq_free") (param i32 i32))
    (func (export "vq_handle") (param i32 i32) (result i64) (loop $l (br $l)) (i64.const 0))))";
  double worst = 0;
  for (auto _ : state) {
    plugin::engine::GuestRequest request;
    request.module = plugin_bench_bytes(spinner);
    request.invocation = "bench";
    request.operation = "spin";
    request.fuel = UINT64_MAX;
    request.memory_bytes = 1 << 20;
    request.output_bytes = 1 << 20;
    request.module_bytes = 1 << 20;
    request.input = Json::object();
    request.cancel = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point raised;
    std::jthread raiser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      raised = std::chrono::steady_clock::now();
      request.cancel->store(true);
    });
    auto result = plugin::engine::invoke(request);
    const auto stopped = std::chrono::steady_clock::now();
    raiser.join();
    const double ms = std::chrono::duration<double, std::milli>(stopped - raised).count();
    worst = std::max(worst, ms);
    state.counters["stop_ms"] = ms;
    benchmark::DoNotOptimize(result);
  }
  state.counters["worst_stop_ms"] = worst;
}
BENCHMARK(PluginCancelLatency)->Unit(benchmark::kMillisecond)->Iterations(10);

void PluginValidateAndLowerGuests(benchmark::State& state) {
  const auto steps = quorb_delegate::guests::program().value();
  for (auto _ : state) {
    for (const auto& step : steps) {
      auto module = plugin::wasm::Module::compile(step.module);
      benchmark::DoNotOptimize(module);
    }
  }
}
BENCHMARK(PluginValidateAndLowerGuests)->Unit(benchmark::kMillisecond);

quorb_delegate::guests::Grant plugin_bench_grant(std::size_t files, std::size_t bytes_each) {
  quorb_delegate::guests::Grant g;
  std::vector<std::string> names;
  std::string text;
  const char* words[] = {"parse", "lexer", "token", "value", "render", "buffer", "stream", "index"};
  for (std::size_t i = 0; text.size() < bytes_each; ++i) {
    text += "    let ";
    text += words[i % 8];
    text += "_" + std::to_string(i) + " = compute(" + words[(i * 3) % 8] + ", " + std::to_string(i * 7) + ");\n";
    if (i % 97 == 0) text += "    // TODO: revisit the parser here\n";
  }
  text.resize(bytes_each);
  for (std::size_t i = 0; i < files; ++i) {
    const std::string name = "workspace/src/m" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".rs";
    (void)g.snapshot.insert(name, plugin::snapshot::File{text, plugin::engine::digest(text), true});
    names.push_back(name);
    g.files.emplace_back(name.substr(10), text.size());
  }
  (void)g.snapshot.insert("workspace", plugin::snapshot::Directory{names});
  g.snapshot.handles = {{"workspace", "root"}};
  return g;
}

const std::vector<std::string> kPluginBenchPatterns = {"parser",  "TODO",        "compute", "stream_1",
                                                       "missing", "token*value", "index_9", "render"};

void plugin_bench_search(benchmark::State& state, const quorb_delegate::guests::Grant& grant) {
  const auto steps = quorb_delegate::guests::program().value();
  const auto& search = steps[1];
  Json input = *search.input;
  input["patterns"] = kPluginBenchPatterns;
  for (auto _ : state) {
    const auto request = quorb_delegate::guests::request_for(search, input, grant.snapshot,
                                                             std::make_shared<std::atomic<bool>>(false));
    auto [result, fuel] = plugin::engine::metered_with(request, nullptr);
    if (!result) state.SkipWithError(result.error().display().c_str());
    state.counters["fuel"] = static_cast<double>(fuel);
    if (result) state.counters["matched"] = (*result->value)["files_matched"].get<double>();
  }
}

void PluginCodeSearch8MiB(benchmark::State& state) {
  static const auto grant = plugin_bench_grant(128, 64 * 1024);  // 8 MiB
  plugin_bench_search(state, grant);
}
BENCHMARK(PluginCodeSearch8MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void PluginCodeSearch20000Files(benchmark::State& state) {
  static const auto grant = plugin_bench_grant(20000, 2048);
  plugin_bench_search(state, grant);
}
BENCHMARK(PluginCodeSearch20000Files)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor of the search above: the grant's files written to disk as a tree, and
// `grep -rn -i` run over it with the same patterns ("*" as ".*") on the same two
// cores (run the binary under taskset). The first argument is the files: 0 the
// whole tree, 1 the 4,096 files the guest reads (the first in listing order, until
// its 8 MiB read budget is spent); the second is grep's output: 0 the null device
// (where grep stops reading a file at its first match), 1 a pipe read to its end
// (every matching line written); the third, with 1, counts the matching lines of
// each file instead (`-c` for `-n`): the search's own work, every matching line of
// every file found and counted, with an output of one line a file. The time is
// wall time; "cpu_ms" is grep's own processor time, user and system.
void PluginCodeSearchGrepFloor(benchmark::State& state) {
  static const bench_support::Folder folder("plugin-grep-floor");
  static const std::vector<std::string> files = [] {
    const auto grant = plugin_bench_grant(20000, 2048);
    std::vector<std::string> relative;
    for (const auto& [path, bytes] : grant.files) {
      const auto full = folder.path() / "workspace" / path;
      std::filesystem::create_directories(full.parent_path());
      const auto* file = std::get_if<plugin::snapshot::File>(&grant.snapshot.entries.at("workspace/" + path));
      std::ofstream(full, std::ios::binary) << file->bytes;
      relative.push_back(path);
    }
    return relative;
  }();
  const bool same_files = state.range(0) == 1;
  const bool piped = state.range(1) == 1;
  const bool counted = state.range(2) == 1;
  platform::process::Command grep("grep");
  if (!same_files) grep.arg("-r");
  grep.arg(counted ? "-c" : "-n").arg("-i");
  for (std::string pattern : kPluginBenchPatterns) {
    for (std::size_t star = pattern.find('*'); star != std::string::npos; star = pattern.find('*', star + 2))
      pattern.replace(star, 1, ".*");
    grep.arg("-e").arg(pattern);
  }
  grep.arg("--");
  if (same_files) {
    for (std::size_t i = 0; i < 4096; ++i) grep.arg(files[i]);
  } else {
    grep.arg(".");
  }
  grep.current_dir(folder.path() / "workspace").inherit_env();
  // Into a pipe read to its end by the supervisor; to the null device by the
  // process layer under it, since the supervisor always pipes the output.
  grep.standard_output(piped ? platform::process::Stdio::Pipe : platform::process::Stdio::Null);
  supervise::job::Job job(grep);
  job.limits.timeout = std::chrono::seconds(120);
  job.limits.memory = std::nullopt;  // grep alone: no service-manager scope or memory watch around it
  double cpu_ms = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    const auto start = std::chrono::steady_clock::now();
    bool ran = false;
    if (piped) {
      ran = job.run().ending.success();
    } else if (auto child = platform::process::spawn(grep)) {
      const auto status = child->reap();
      ran = status.has_value() && status->success();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ::getrusage(RUSAGE_CHILDREN, &after);
    if (!ran) state.SkipWithError("grep failed");
    const auto ms = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    cpu_ms += ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
  }
  state.counters["cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK(PluginCodeSearchGrepFloor)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->ArgNames({"files", "piped", "count"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
