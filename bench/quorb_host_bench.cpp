// The adapter host at its bounds: 10,000 trace steps of 1 KiB each made durable
// (on tmpfs), a host command that prints without end until the host stops it past
// 2 MiB (time and peak memory), and the earlier turns of a task with 63 earlier
// runs whose traces hold 50 MiB each.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=QuorbHost
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_folder.h"
#include "quorb/task/adapter/host.h"
#include "quorb/task/command.h"
#include "quorb/task/owner/grant.h"
#include "quorb/task/store.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorb::task;
namespace qa = quorb::task::adapter;

struct HostBenchFolder : bench_support::Folder {
  HostBenchFolder() : Folder("quorb-host-bench", true) {}
};

// A linked worktree with one task submitted for it, admitted.
std::optional<qa::Host> host_bench_admit(const fs::path& folder) {
  // The repository lives in `main` and the task's workspace is a second worktree of it, `ws`. Git
  // creates `ws` itself, so only `main` is made here.
  const fs::path main = folder / "main";
  const fs::path workspace = folder / "ws";
  fs::create_directories(main);
  std::ofstream(main / "notes.md") << "notes\n";
  // The commit must come before `git worktree add`, which needs a HEAD to check out. With the
  // global configuration set to /dev/null, the user's own git settings stay out of the commit, so
  // the identity is given with `-c`.
  const std::string git = "cd " + main.string() +
                          " && GIT_CONFIG_GLOBAL=/dev/null git init -q && git add -A && GIT_CONFIG_GLOBAL=/dev/null "
                          "git -c user.name=b -c user.email=b@e commit -qm first && git worktree add -q " +
                          workspace.string() + " >/dev/null 2>&1";
  if (std::system(git.c_str()) != 0) return std::nullopt;
  auto store = qt::Store::open(folder / "store");
  if (!store) return std::nullopt;
  qt::TaskIntent intent;
  intent.title = "Bench";
  intent.prompt = "Do the thing.";
  intent.workspace.path = workspace.string();
  intent.configuration = {"pellumbrix-repository", "gpt-5"};
  qt::Command submit{std::string(qt::command_schema), "submit-t1", "t1", std::nullopt,
                     qt::Action{qt::Action::Submit{intent}}};
  if (!store->apply(*submit.compact())) return std::nullopt;
  // Read back after the submission is applied, because the grant below repeats the stored task's
  // intent digest and revision.
  const auto task = store->show("t1");
  qt::owner::Grant g;
  g.schema = std::string(qt::owner::grant_schema);
  g.task_id = "t1";
  g.intent_digest = task->intent_digest;
  g.expected_revision = task->revision;
  // `canonical` resolves links, so where /bin is a link to /usr/bin the grant names the file under
  // /usr/bin. It throws if bash is not installed.
  g.program = *qt::PathText::from(fs::canonical("/bin/bash"));
  g.write_workspace = true;
  g.stream_bytes = 65'536;
  g.memory_bytes = 1ULL << 30;
  auto& c = g.adapter_configuration.emplace();
  c.schema = std::string(qa::configuration_schema);
  c.provider = "codex";
  c.model = "gpt-5";
  c.generation_endpoint = "https://api.example.com/v1";
  c.decision_endpoint = "https://decide.example.com/v1";
  c.decision_model = "judge-1";
  c.route = "never";
  c.knowledge = "off";
  auto host = qa::Host::admit(folder / "store", g.pretty());
  if (!host) return std::nullopt;
  return std::move(*host);
}

void BM_QuorbHostAppend(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    HostBenchFolder folder;
    auto host = host_bench_admit(folder.path());
    if (!host) {
      state.SkipWithError("admission failed");
      return;
    }
    // The message alone is 1,024 bytes, so the text of a batch comes to 10,000 x 1,024 bytes,
    // about 10 MB, before any framing.
    const auto step = atif::document::Step::said(atif::document::Source::System, std::string(1024, 'x'));
    state.ResumeTiming();
    // One iteration is the whole batch: a reported 500 ms would mean 50 us per append.
    for (int i = 0; i < 10'000; ++i) benchmark::DoNotOptimize(host->append(step));
    state.PauseTiming();
    { auto gone = std::move(*host); }
    state.ResumeTiming();
  }
}
// The fixed count keeps the library from repeating the benchmark to fill its minimum time, which
// would build a repository and admit a task for each extra iteration.
BENCHMARK(BM_QuorbHostAppend)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QuorbHostCommandFlood(benchmark::State& state) {
  long peak_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    HostBenchFolder folder;
    auto host = host_bench_admit(folder.path());
    if (!host) {
      state.SkipWithError("admission failed");
      return;
    }
    state.ResumeTiming();
    // `exec` puts `yes` in the shell's place. Each printed line is 17 bytes with its line feed, so
    // 2 MiB is passed after about 123,400 lines.
    auto seen = host->command("exec /usr/bin/yes 0123456789abcdef", std::chrono::seconds(60));
    state.PauseTiming();
    if (!seen || !seen->timed_out) state.SkipWithError("the flood was not stopped");
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // `ru_maxrss` is the process's high-water mark and never falls, so the last iteration's value
    // covers them all, along with whatever ran earlier in this process.
    peak_kib = usage.ru_maxrss;
    { auto gone = std::move(*host); }
    state.ResumeTiming();
  }
  state.counters["peak_rss_kib"] = static_cast<double>(peak_kib);
}
BENCHMARK(BM_QuorbHostCommandFlood)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QuorbHostEarlierTurns(benchmark::State& state) {
  HostBenchFolder folder;
  // One 50 MiB trace of command output lines with an agent reply near its end,
  // named by every earlier run.
  {
    // The block closes the stream, so the whole trace is flushed before the first timed read.
    std::ofstream trace(folder.path() / "t1.trace.atif.jsonl");
    const std::string line = "{\"record\":\"step\",\"step\":{\"source\":\"System\",\"message\":\"" +
                             std::string(4000, 'o') + "\",\"extensions\":{\"stream\":{\"effect\":1}}}}\n";
    // Each line is 4,095 bytes, and the size is tested before each write, so the loop stops after
    // 12,804 lines, less than one line past 50 MiB.
    for (std::size_t written = 0; written < 50ULL * 1024 * 1024; written += line.size()) trace << line;
    trace << "{\"record\":\"step\",\"step\":{\"source\":\"Agent\",\"message\":\"done\"}}\n";
  }
  qt::Task task;
  task.task_id = "t1";
  // The runs share one file, which takes 50 MiB of disk instead of about 3 GiB; only their prompts
  // differ.
  for (int i = 0; i < 63; ++i) {
    qt::owner::Run run;
    run.admission.trace_file = "t1.trace.atif.jsonl";
    run.admission.context.prompt = "ask " + std::to_string(i);
    task.earlier.push_back(std::move(run));
  }
  for (auto _ : state) {
    auto turns = qa::earlier_turns(folder.path(), task);
    // Of the 63 runs 8 turns must come back, and the last must carry the reply written after all
    // the output lines.
    if (turns.size() != 8 || turns.back().reply != "done") state.SkipWithError("wrong turns");
    benchmark::DoNotOptimize(turns);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_QuorbHostEarlierTurns)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
