// The data profiler's speed and memory on the sizes a briefing meets:
//   - a 200,000-row, 8-column CSV table (about 12 MiB): under 0.5 s;
//   - 200,000 JSON Lines records of 6 keys: under 1 s;
//   - a 32 MiB float64 .npy of 1,000 columns: under 0.4 s, memory under 4 times the
//     bytes read;
//   - a default run over 24 such .npy files: within its `wall_ms` (10 s), peak
//     memory under 1 GiB.
//
//   build-bench/bench/pellumbrix_bench --benchmark_filter=DataProfile
//
// The table and JSON Lines figures are means of five runs: the first run of a
// process also pays for fresh pages and a cold allocator (about twice as long).
//
// Memory is how far one profile raises the process's peak resident size above its
// size before (the "peak_MiB" counter).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench_folder.h"
#include "peak_memory.h"
#include "quorb_delegate/data_profile.h"

namespace {

namespace dp = quorb_delegate::data_profile;

const std::string& data_profile_bench_csv() {
  static const std::string text = [] {
    std::string out = "id,user,region,amount,ratio,count,flag,note\n";
    out.reserve(13u << 20);
    const char* regions[] = {"north", "south", "east", "west"};
    for (int i = 0; i < 200'000; ++i) {
      out += fmt::format("{},user-{:06},{},{:.2f},{:.4f},{},{},note number {}\n", i, (i * 7919) % 200'000,
                         regions[i % 4], (i % 9973) * 1.25, (i % 1000) / 1000.0, i % 37, i % 2 == 0 ? "yes" : "no",
                         i % 5000);
    }
    return out;
  }();
  return text;
}

const std::string& data_profile_bench_jsonl() {
  static const std::string text = [] {
    std::string out;
    out.reserve(24u << 20);
    for (int i = 0; i < 200'000; ++i) {
      out += fmt::format(R"({{"id":{},"name":"item-{}","price":{:.2f},"tags":["a","b"],"ok":{},"note":null}})"
                         "\n",
                         i, i % 5000, (i % 977) * 0.5, i % 3 == 0 ? "true" : "false");
    }
    return out;
  }();
  return text;
}

// A float64 .npy of `rows` × 1,000 numbers.
std::string data_profile_bench_npy(std::size_t rows) {
  std::string header = fmt::format("{{'descr': '<f8', 'fortran_order': False, 'shape': ({}, 1000), }}", rows);
  header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  std::string out("\x93NUMPY\x01\x00", 8);
  out.push_back(static_cast<char>(header.size() & 0xFF));
  out.push_back(static_cast<char>(header.size() >> 8));
  out += header;
  out.reserve(out.size() + rows * 8000);
  for (std::size_t i = 0; i < rows * 1000; ++i) {
    const double v = static_cast<double>((i * 2654435761u) % 100'000) / 100.0;
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>(bits >> (8 * b)));
  }
  return out;
}

// How far one run of `work` raises the process's peak resident size, in bytes.
double data_profile_bench_peak(const std::function<void()>& work) {
  const std::uint64_t before = bench_support::reset_peak_kib();
  work();
  return static_cast<double>(bench_support::peak_rise_kib(before)) * 1024.0;
}

void BM_DataProfileCsvTable(benchmark::State& state) {
  const std::string& text = data_profile_bench_csv();
  for (auto _ : state) benchmark::DoNotOptimize(dp::profile_bytes(dp::Kind::Csv, text, 3, 8));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_DataProfileCsvTable)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DataProfileJsonLines(benchmark::State& state) {
  const std::string& text = data_profile_bench_jsonl();
  for (auto _ : state) benchmark::DoNotOptimize(dp::profile_bytes(dp::Kind::Jsonl, text, 3, 8));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_DataProfileJsonLines)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DataProfileNpyMatrix(benchmark::State& state) {
  // 4,194 rows of 1,000 float64: 32 MiB of data.
  const std::string bytes = data_profile_bench_npy(4194);
  for (auto _ : state) benchmark::DoNotOptimize(dp::profile_bytes(dp::Kind::Npy, bytes, 3, 8));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  const double peak =
      data_profile_bench_peak([&] { benchmark::DoNotOptimize(dp::profile_bytes(dp::Kind::Npy, bytes, 3, 8)); });
  state.counters["peak_MiB"] = peak / (1 << 20);
  state.counters["peak_per_byte_read"] = peak / static_cast<double>(bytes.size());
}
BENCHMARK(BM_DataProfileNpyMatrix)->Unit(benchmark::kMillisecond);

void BM_DataProfileRunOver24Arrays(benchmark::State& state) {
  bench_support::Folder folder("data-profile-bench");
  if (folder.path().empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  { std::ofstream(folder.path() / "array00.npy", std::ios::binary) << data_profile_bench_npy(4194); }
  // 24 names of one file: the run reads each as its own.
  for (int i = 1; i < 24; ++i) {
    std::filesystem::create_hard_link(folder.path() / "array00.npy", folder.path() / fmt::format("array{:02}.npy", i));
  }
  std::uint64_t run_ms = 0;
  std::size_t profiled = 0;
  for (auto _ : state) {
    const dp::Profile profile = dp::profile(folder.path(), dp::Params{});
    run_ms = profile.ms;
    profiled = profile.files.size();
  }
  const double peak =
      data_profile_bench_peak([&] { benchmark::DoNotOptimize(dp::profile(folder.path(), dp::Params{})); });
  state.counters["run_ms"] = static_cast<double>(run_ms);
  state.counters["files_profiled"] = static_cast<double>(profiled);
  state.counters["peak_MiB"] = peak / (1 << 20);
}
BENCHMARK(BM_DataProfileRunOver24Arrays)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
