// Study pins at their sizes: the tree digest of 10,000 cached files of 4 KiB and the
// file digest of a 256 MiB file, read through one 64 KiB buffer.
//
//   scripts/build bench && build-bench/bench/pellumbrix_bench --benchmark_filter=Study
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "bench_folder.h"
#include "knowledge/study.h"

namespace studies_bench {

namespace fs = std::filesystem;

void StudyTreeDigest(benchmark::State& state) {
  bench_support::Folder folder("study-tree");
  const std::string content(4096, 'x');
  for (int i = 0; i < 10'000; ++i) {
    const fs::path dir = folder.path() / std::to_string(i % 100);
    fs::create_directories(dir);
    std::ofstream(dir / std::to_string(i), std::ios::binary) << content << i;
  }
  for (auto _ : state) {
    auto digest = knowledge::study::tree_digest(folder.path());
    if (!digest) state.SkipWithError(digest.error().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(StudyTreeDigest)->Unit(benchmark::kMillisecond);

void StudyFileDigest(benchmark::State& state) {
  bench_support::Folder folder("study-file");
  const fs::path path = folder.path() / "engine";
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'e');
    for (int i = 0; i < 256; ++i) out << block;
  }
  for (auto _ : state) {
    auto digest = knowledge::study::file_digest(path);
    if (!digest) state.SkipWithError(digest.error().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t{256} << 20));
}
BENCHMARK(StudyFileDigest)->Unit(benchmark::kMillisecond);

}  // namespace studies_bench
