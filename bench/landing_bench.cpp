// Landing at its bounds: the lock-file resolution of a change's packages in two
// lock files of 5,000 packages each and the comparison of the answers (target:
// under 60 ms), and a review diff whose git writes 64 MiB (target: it returns
// within 1 s of reading 16 MiB, and memory grows by less than the bound plus 1 MiB).
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=Landing
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <malloc.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "quorb/land/lock_resolution.h"
#include "quorb/land/review.h"
#include "quorb/task/local.h"

namespace {

namespace fs = std::filesystem;

// 5,000 packages: 100 workspace members depending on each other in a chain and on
// outside packages, each outside package on a few others; `variant` changes the
// checksum of one outside package every member reaches.
std::string landing_bench_lock(int variant) {
  const std::string registry = "registry+https://github.com/rust-lang/crates.io-index";
  std::string text = "version = 4\n";
  for (int i = 0; i < 100; ++i) {
    text += fmt::format("\n[[package]]\nname = \"member{}\"\nversion = \"0.1.0\"\ndependencies = [\n", i);
    if (i + 1 < 100) text += fmt::format(" \"member{}\",\n", i + 1);
    for (int d = 0; d < 5; ++d) text += fmt::format(" \"ext{}\",\n", (i * 37 + d * 11) % 4900);
    text += "]\n";
  }
  for (int e = 0; e < 4900; ++e) {
    text += fmt::format(
        "\n[[package]]\nname = \"ext{}\"\nversion = \"1.{}.0\"\nsource = \"{}\"\nchecksum = \"{:064x}\"\n", e, e % 7,
        registry, e == 0 ? 1000 + variant : e);
    text += "dependencies = [\n";
    for (int d = 1; d <= 3; ++d)
      if (e + d * 97 < 4900) text += fmt::format(" \"ext{} 1.{}.0 ({})\",\n", e + d * 97, (e + d * 97) % 7, registry);
    text += "]\n";
  }
  return text;
}

void LandingLockResolution(benchmark::State& state) {
  const std::string before = landing_bench_lock(0);
  const std::string after = landing_bench_lock(1);
  const std::vector<std::string> packages = {"member0", "member50"};
  for (auto _ : state) {
    auto old_answer = quorb::task::landing::lock_resolution::resolve(before, packages);
    auto new_answer = quorb::task::landing::lock_resolution::resolve(after, packages);
    benchmark::DoNotOptimize(old_answer && new_answer && *old_answer == *new_answer);
  }
  state.counters["lock_bytes"] = static_cast<double>(before.size());
}
BENCHMARK(LandingLockResolution)->Unit(benchmark::kMillisecond);

std::uint64_t landing_bench_status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  return 0;
}

void LandingBoundedDiff(benchmark::State& state) {
  bench_support::Folder folder("landing-bench");
  // A git whose diff is 64 MiB of lines, written as fast as the pipe takes them.
  const fs::path git = folder.path() / "git";
  {
    std::ofstream script(git);
    script << "#!/bin/sh\nyes '+a line of a very long diff, as a generated file gives one' | head -c 67108864\n";
  }
  fs::permissions(git, fs::perms::owner_all);
  quorb::task::local::use_git_program(git);
  std::uint64_t growth = 0;
  std::uint64_t total = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::uint64_t before = landing_bench_status_kib("VmRSS:");
    auto diff = quorb::task::review::bounded_diff(folder.path(), "a", "b", quorb::task::review::patch_bound);
    const std::uint64_t peak = landing_bench_status_kib("VmHWM:");
    growth = std::max(growth, peak > before ? peak - before : 0);
    if (diff)
      if (const auto* cut = std::get_if<quorb::task::review::Cut>(&*diff)) total = cut->total;
    benchmark::DoNotOptimize(diff);
  }
  quorb::task::local::use_git_program(std::nullopt);
  state.counters["peak_rss_growth_kib"] = static_cast<double>(growth);
  state.counters["bytes_read"] = static_cast<double>(total);
}
BENCHMARK(LandingBoundedDiff)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
