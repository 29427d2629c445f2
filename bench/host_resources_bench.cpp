// Host resources at their bounds: pruning a lease table of 1,000 entries of which
// half are dead (each with its lock file), measuring a build slot of 200,000 files,
// and the tail of a 1 GiB hook log (streamed: peak heap growth is reported).
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=HostResources
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "background/view.h"
#include "bench_folder.h"
#include "peak_memory.h"
#include "platform/locked_file.h"
#include "quorb/task/worktree_hooks.h"
#include "quorb_lease/table.h"

namespace {

namespace fs = std::filesystem;

struct HostBenchFolder : bench_support::Folder {
  HostBenchFolder() : Folder("host-resources-bench") {}
};

void touch_file(const fs::path& path) { platform::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }

void HostResourcesPruneLeaseTable(benchmark::State& state) {
  HostBenchFolder folder;
  const fs::path root = folder.path() / "leases";
  (void)quorb_lease::table::prepare(root);
  std::vector<platform::Fd> live;
  std::vector<quorb_lease::table::Entry> entries;
  for (int i = 0; i < 1000; ++i) {
    quorb_lease::table::Entry entry;
    entry.id = "lease-" + std::to_string(i);
    entry.holder.session = "codex:" + std::to_string(i);
    entries.push_back(entry);
    if (i % 2 == 0) {
      auto file = platform::locked_file::open_shared_file(quorb_lease::table::held_lock(root, entry.id));
      (void)platform::locked_file::try_lock(file->get());
      live.push_back(std::move(*file));
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 1; i < 1000; i += 2) touch_file(quorb_lease::table::held_lock(root, entries[i].id));
    auto guard = quorb_lease::table::Guard::open(root);
    guard->table.leases = entries;
    state.ResumeTiming();
    benchmark::DoNotOptimize(guard->prune());
  }
}
BENCHMARK(HostResourcesPruneLeaseTable)->Unit(benchmark::kMillisecond);

void HostResourcesSlotBytes(benchmark::State& state) {
  HostBenchFolder folder;
  const fs::path slot = folder.path() / "p-000000000000-slot-0";
  for (int d = 0; d < 200; ++d) {
    const fs::path sub = slot / "debug" / "deps" / std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < 1000; ++f) touch_file(sub / std::to_string(f));
  }
  for (auto _ : state) benchmark::DoNotOptimize(background::view::slot_bytes(slot));
}
BENCHMARK(HostResourcesSlotBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

void HostResourcesHookLogTail(benchmark::State& state) {
  HostBenchFolder folder;
  const fs::path log = folder.path() / "t1.setup.log";
  {
    // 1 GiB without taking the disk: a sparse file (NUL bytes) ending in text.
    platform::Fd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    (void)::ftruncate(file.get(), off_t{1} << 30);
    const std::string end(4000, 'x');
    (void)::pwrite(file.get(), end.data(), end.size(), (off_t{1} << 30) - 4000);
  }
  // The first read of a sparse file fills the page cache with zeroed pages, which
  // costs what a cold disk read would; the timed reads see a warm cache.
  benchmark::DoNotOptimize(quorb::task::worktree_hooks::tail(log));
  std::uint64_t growth = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench_support::reset_peak_kib();
    auto tail = quorb::task::worktree_hooks::tail(log);
    benchmark::DoNotOptimize(tail);
    growth = std::max(growth, bench_support::peak_rise_kib(before));
  }
  state.counters["peak_rss_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(HostResourcesHookLogTail)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
